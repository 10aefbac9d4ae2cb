// The backend's site answer, which carries the site's secrets (the privileged-command password, the recorder's
// credentials). It is decoded, and what the site lookup stores goes through the configuration store's write-back
// into config.yml and is read again, as at the next start.
//
// What must hold besides "no crash": an error text never quotes the answer; every value the lookup stores reads back
// from config.yml as it was stored, so no text of the backend can change another setting or lose a character of a
// password on its way through the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "fuzz_support.h"
#include "setting/config.h"

namespace {

// The keys the lookup sets, with the values it sets them to.
std::vector<std::pair<const char*, setting::Value>> storedValues(const api::SiteRecord& site) {
  std::vector<std::pair<const char*, setting::Value>> out = {
      {"monstats.site-id", site.id},
      {"monstats.nvr.ip", site.nvrIp},
      {"monstats.nvr.username", site.nvrUsername},
      {"monstats.nvr.password", site.nvrPassword},
      {"monstats.nvr.login-url", site.nvrLoginUrl},
      {"monstats.nvr.base-url", site.nvrLoginUrl},
  };
  if (site.nvrTipe) {
    out.emplace_back("monstats.nvr.tipe", *site.nvrTipe);
  }
  if (site.upsModel) {
    out.emplace_back("monstats.ups.model", *site.upsModel);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  api::SiteRecord site;
  const std::string err = api::DecodeSiteAnswer(body, site);
  if (!err.empty()) {
    FUZZ_CHECK(err.find("last read") == std::string::npos && err.size() < 300, err);
    FUZZ_CHECK(!site.found, body);
    return 0;
  }
  if (!site.found) {
    return 0;
  }

  const std::string path = (fuzz::WorkDir() / "config.yml").string();
  std::remove(path.c_str());
  setting::Store written;
  std::string readErr;
  written.ReadFile(path, readErr);  // no file yet: an empty file layer, and the write-back goes to `path`
  for (const auto& [key, value] : storedValues(site)) {
    written.Set(key, value);
  }
  FUZZ_CHECK(written.WriteBack(), body);
  setting::Store reread;
  FUZZ_CHECK(reread.ReadFile(path, readErr), readErr);
  for (const auto& [key, value] : storedValues(site)) {
    FUZZ_CHECK(reread.GetString(key) == written.GetString(key),
               std::string(key) + ": [" + written.GetString(key) + "] -> [" + reread.GetString(key) + "]");
  }
  return 0;
}
