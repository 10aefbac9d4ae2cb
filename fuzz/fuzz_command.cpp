// Remote task commands ("word#arg#arg..."), as anyone allowed on the command topic can send them: the command
// context of the backend client and the capture arguments of the NVR drivers are parsed from the same text under
// every NVR family, and whatever the command carries into a request body or the reply envelope is checked there.
//
// What must hold besides "no crash": the copy a parse returns is what the process-wide values hold; the two
// packages' readers of "YYYY-MM-DD HH:MM:SS" agree on every text; a command value inserted into an XML or JSON
// request body reads back as the same value (nothing can add or close an element or member); the reply envelope
// of valid data is JSON whose "cmd" is the command word.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/command_context.h"
#include "api/seams.h"
#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "fuzz_support.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/hikvision/captures.h"
#include "pack_nvr/hikvision/client.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/client.h"
#include "setting/config.h"

namespace {

constexpr const char* kFamilies[] = {"hikvision", "gsb", "huawei", "spc"};

// Field i of a "#"-separated text, or nothing.
bool fieldOf(const std::string& text, size_t i, std::string& out) {
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) {
    const size_t at = text.find('#', start);
    if (at == std::string::npos) {
      return false;
    }
    start = at + 1;
  }
  out = text.substr(start, text.find('#', start) - start);
  return true;
}

// A value a conforming XML reader returns unchanged: no NUL or carriage return (line ends are normalised), and not
// only blanks (blank-only text is no text node for the reader).
bool xmlComparable(const std::string& v) {
  return v.find('\0') == std::string::npos && v.find('\r') == std::string::npos &&
         v.find_first_not_of(" \t\n") != std::string::npos;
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

// The body as XML. A NUL byte has no XML form at all: such a body is not checked (the recorder refuses it).
bool parseXml(const std::string& body, pugi::xml_document& doc) {
  if (body.find('\0') != std::string::npos) {
    return false;
  }
  const auto r = doc.load_buffer(body.data(), body.size());
  FUZZ_CHECK(r, body + "\n" + r.description());
  return true;
}

void checkXmlValue(const pugi::xml_node& n, const std::string& want, const std::string& body) {
  FUZZ_CHECK(n, body);
  if (xmlComparable(want)) {
    FUZZ_CHECK(xmlText(n) == want, body);
  }
}

nlohmann::json parseJson(const std::string& body) {
  nlohmann::json doc;
  const std::string err = encoding::ParseJSON(body, doc);
  FUZZ_CHECK(err.empty(), body + "\n" + err);
  return doc;
}

void checkJsonText(const nlohmann::json& v, const std::string& want, const std::string& body) {
  FUZZ_CHECK(v.is_string() && v.get<std::string>() == encoding::ToValidUTF8(want), body);
}

// The two readers of "YYYY-MM-DD HH:MM:SS" (the backend client's and the drivers') take the same texts and give
// the same digits; the drivers' other forms agree with them.
void checkTimeReaders(const std::string& s) {
  const std::string api = api::ConvertTimestamp(s);
  const std::string nvr = pack_nvr::FormatDateTime(s);
  const bool twoDigitHour = s.size() == 19;
  if (twoDigitHour) {
    FUZZ_CHECK(api == nvr, s + " -> " + api + " / " + nvr);
  } else {
    FUZZ_CHECK(nvr.empty(), s);
  }
  FUZZ_CHECK(pack_nvr::ConvertHKtz(s).empty() == nvr.empty(), s);
  if (!nvr.empty()) {
    std::string shown = s;
    shown[10] = 'T';
    FUZZ_CHECK(nvr == shown + "Z", s);
    FUZZ_CHECK(api::extractYearMonthDay(s) == s.substr(0, 10), s);
  }
}

void checkBodies(const std::string& text, const api::CommandContext& ctx, const pack_nvr::CaptureArgs& args) {
  // ISAPI: the NTP server list and the recording search.
  std::string host, port;
  fieldOf(text, 2, host);
  fieldOf(text, 3, port);
  {
    const std::string body = pack_nvr::HikvisionDriver::SetNTPBody(host, port, 60);
    pugi::xml_document doc;
    if (parseXml(body, doc)) {
      const auto server = doc.child("NTPServerList").child("NTPServer");
      checkXmlValue(server.child("hostName"), host, body);
      checkXmlValue(server.child("portNo"), port, body);
    }
  }
  {
    const std::string body = pack_nvr::SearchDescription("search-id", args);
    pugi::xml_document doc;
    if (parseXml(body, doc)) {
      const auto root = doc.child("CMSearchDescription");
      const auto span = root.child("timeSpanList").child("timeSpan");
      checkXmlValue(root.child("trackList").child("trackID"), pack_nvr::genCHid(args.channelId), body);
      checkXmlValue(span.child("startTime"), args.startTime, body);
      checkXmlValue(span.child("endTime"), args.endTime, body);
      FUZZ_CHECK(xmlText(root.child("maxResults")) == std::to_string(args.maxResult), body);
    }
  }
  // The date and time setters of ISAPI and Huawei (JSON bodies).
  for (const std::string& body :
       {pack_nvr::HikvisionDriver::SetDateTimeBody(ctx), pack_nvr::HuaweiDriver::SetDateTimeBody(ctx)}) {
    const auto doc = parseJson(body);
    const auto& data = doc.at("data");
    FUZZ_CHECK(data.size() == 4, body);
    checkJsonText(data.at("date"), ctx.SystemDate, body);
    checkJsonText(data.at("time"), ctx.SystemTime, body);
    checkJsonText(data.at("date_format"), ctx.DateFormat, body);
    checkJsonText(data.at("time_zone"), ctx.TimeZone, body);
  }
  {
    const std::string body = pack_nvr::HuaweiDriver::SetNTPBody(ctx);
    const auto doc = parseJson(body);
    FUZZ_CHECK(doc.at("data").size() == 2, body);
    checkJsonText(doc.at("data").at("custom_server"), ctx.CustomServer, body);
  }
  // SPC: the request envelope with the NTP content, the command word and login values from the same text.
  {
    pack_nvr::SpcLoginData login{ctx.CustomServer, ctx.NTPPort, ctx.NTPInterval};
    const std::string body = pack_nvr::SpcDriver::Envelope(login, ctx.action, pack_nvr::SpcDriver::NTPContent(ctx));
    pugi::xml_document doc;
    if (parseXml(body, doc)) {
      const auto env = doc.child("envelope");
      checkXmlValue(env.child("header").child("username"), login.username, body);
      checkXmlValue(env.child("header").child("password"), login.password, body);
      checkXmlValue(env.child("header").child("nc"), login.nc, body);
      checkXmlValue(env.child("body").child("command"), ctx.action, body);
      const auto ntp = env.child("body").child("content").child("network").child("ntp");
      checkXmlValue(ntp.child("enable"), ctx.IsNTPEnabled, body);
      checkXmlValue(ntp.child("server"), ctx.CustomServer, body);
      checkXmlValue(ntp.child("port"), ctx.NTPPort, body);
      checkXmlValue(ntp.child("updatetime"), ctx.NTPInterval, body);
    }
    const std::string cred = pack_nvr::SpcDriver::CredentialBody(ctx.CustomServer, ctx.NTPPort);
    const auto creds = parseJson(cred);
    FUZZ_CHECK(creds.size() == 2, cred);
    checkJsonText(creds.at("username"), ctx.CustomServer, cred);
    checkJsonText(creds.at("password"), ctx.NTPPort, cred);
  }
}

// The reply envelope of every family for valid JSON data: JSON again, with the command word as "cmd".
void checkEnvelopes(const std::string& word) {
  std::string shown = word;
  std::erase_if(shown, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  for (const char* tipe : kFamilies) {
    const pack_nvr::Family* family = pack_nvr::FindFamily(tipe);
    FUZZ_CHECK(family != nullptr, tipe);
    const std::string env = pack_nvr::BuildEnvelope(*family, word, R"({"a": [1, "x"]})");
    const auto doc = parseJson(env);
    checkJsonText(doc.at("cmd"), shown, env);
    FUZZ_CHECK(doc.at("error") == false && doc.at("data").at("a").size() == 2, env);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  setting::Config().Set("monstats.site-id", int64_t{42});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string tipe = kFamilies[in.Byte() % 4];
  const std::string text(in.Rest());
  setting::Config().Set("monstats.nvr.tipe", tipe);
  api::ResetCommandContext();
  pack_nvr::ResetCaptureArgs();

  const std::string word = text.substr(0, text.find('#'));
  const api::ExtractResult parsed = api::ExtractCommandContext(text);
  FUZZ_CHECK(parsed.ctx == api::LastCommandContext(), text);
  FUZZ_CHECK(parsed.ctx.action == word, text);

  pack_nvr::CaptureArgs args;
  try {
    args = pack_nvr::ExtractCaptureArgs(text);
  } catch (const std::runtime_error&) {
    // A Huawei recording request with a time it cannot read ends the command; nothing else may throw.
    FUZZ_CHECK(tipe == "huawei" && word == "get_record", text);
    args = pack_nvr::LastCaptureArgs();
  }
  FUZZ_CHECK(args == pack_nvr::LastCaptureArgs(), text);

  for (size_t i = 1; i <= 3; ++i) {
    std::string f;
    if (fieldOf(text, i, f)) {
      checkTimeReaders(f);
    }
  }
  checkBodies(text, parsed.ctx, args);
  checkEnvelopes(word);
  return 0;
}
