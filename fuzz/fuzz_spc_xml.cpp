// Answers of an SPC recorder: every decoder of the driver reads the same bytes (as XML documents, split the way
// each query splits them), and the credential service's answer (JSON) goes on into the request envelope it signs.
//
// What must hold besides "no crash": the channel list keeps at most its cap and counts what it dropped; a release
// date is kept only when it is an RFC 3339 time; the credential values read from the service come back unchanged
// from the envelope they are written into, so no answer of the service can add or close an element of it.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "fuzz_support.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/spc/client.h"
#include "pack_nvr/spc/records.h"
#include "pack_nvr/xml_decode.h"
#include "xml_records.h"

namespace {

void decodeRecords(const std::string& body) {
  fuzz::DecodeBothWays<pack_nvr::SpcHddBase>(body, pack_nvr::DecodeSpcHddBase);
  fuzz::CheckChannelCap<pack_nvr::SpcChannelType>(body, pack_nvr::DecodeSpcChannelType);
  fuzz::DecodeBothWays<pack_nvr::SpcNetworkBase>(body, pack_nvr::DecodeSpcNetworkBase);
  {
    pack_nvr::SpcSystemInfo a, b;
    fuzz::DecodeBothWays(body, pack_nvr::DecodeSpcSystemInfo, a, b);
    for (const auto* r : {&a, &b}) {
      FUZZ_CHECK(r->releasedate.empty() || pack_nvr::IsRFC3339(r->releasedate), r->releasedate);
    }
  }
  fuzz::DecodeBothWays<pack_nvr::SpcSystemGeneral>(body, pack_nvr::DecodeSpcSystemGeneral);
  fuzz::DecodeBothWays<pack_nvr::SpcNtp>(body, pack_nvr::DecodeSpcNtp);
}

std::string xmlText(const pugi::xml_node& n) {
  std::string out;
  for (const pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    }
  }
  return out;
}

// What an XML reader returns unchanged (see fuzz_command.cpp): no NUL, no carriage return, not only blanks.
bool comparable(const std::string& v) {
  return v.find('\0') == std::string::npos && v.find('\r') == std::string::npos &&
         v.find_first_not_of(" \t\n") != std::string::npos;
}

void credentials(const std::string& body) {
  pack_nvr::SpcLoginData login;
  if (!pack_nvr::DecodeSpcLogin(body, login).empty()) {
    FUZZ_CHECK(login.username.empty() && login.password.empty() && login.nc.empty(), body);
    return;
  }
  const std::string env = pack_nvr::SpcDriver::Envelope(login, "get.system.info", "");
  if (env.find('\0') != std::string::npos) {
    return;  // no XML form at all; the recorder refuses it
  }
  pugi::xml_document doc;
  const auto r = doc.load_buffer(env.data(), env.size());
  FUZZ_CHECK(r, env + "\n" + r.description());
  const auto header = doc.child("envelope").child("header");
  const auto envBody = doc.child("envelope").child("body");
  FUZZ_CHECK(xmlText(envBody.child("command")) == "get.system.info", env);
  FUZZ_CHECK(envBody.child("content") && !envBody.child("content").first_child(), env);
  for (const auto& [name, want] :
       {std::pair{"username", &login.username}, std::pair{"password", &login.password}, std::pair{"nc", &login.nc}}) {
    FUZZ_CHECK(header.child(name), env);
    if (comparable(*want)) {
      FUZZ_CHECK(xmlText(header.child(name)) == *want, env);
    }
  }
  FUZZ_CHECK(std::distance(header.children().begin(), header.children().end()) == 4, env);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  decodeRecords(body);
  credentials(body);
  return 0;
}
