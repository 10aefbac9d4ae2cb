// The backend's answers to an upload and to the two daily-log checks. The upload answer becomes the capture result
// list of the command's reply; the log check names the days whose log files are uploaded.
//
// What must hold besides "no crash": an upload answer that decodes is carried into the reply list unchanged (the
// list is JSON and reads back the same texts, with bytes that are not UTF-8 as U+FFFD), and one that does not decode
// adds no entry to the list; a day the log check accepts names a file inside logs/ and nowhere else.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "fuzz_support.h"
#include "handler/log_sync.h"
#include "pack_nvr/capture_common.h"

namespace {

void uploadAnswer(const std::string& body) {
  // The capture commands' reader: an answer that does not decode adds no entry to the reply list.
  std::vector<api::ApiFileResult> kept;
  const bool decodes = pack_nvr::AppendCaptureResult("CH1", body, kept).empty();
  FUZZ_CHECK(kept.size() == (decodes ? 1u : 0u), body);
  if (!decodes) {
    return;
  }
  api::UploadResult r;
  FUZZ_CHECK(api::DecodeUploadResult(body, r).empty(), body);
  const std::vector<api::ApiFileResult> list = {{"CH1", r}, {"CH12", r}};
  const std::string json = api::EncodeApiFileResults(list);
  nlohmann::json back;
  FUZZ_CHECK(encoding::ParseJSON(json, back).empty() && back.size() == 2, json);
  for (const auto& entry : back) {
    const auto& a = entry.at("api_result");
    FUZZ_CHECK(a.at("success") == r.Success, json);
    FUZZ_CHECK(a.at("cmd") == encoding::ToValidUTF8(r.Command), json);
    FUZZ_CHECK(a.at("data").at("path") == encoding::ToValidUTF8(r.Data.Path), json);
    FUZZ_CHECK(a.at("data").at("full_path") == encoding::ToValidUTF8(r.Data.FullPath), json);
  }
}

void logCheck(const std::string& body) {
  handler::UploadResponse r;
  if (!handler::DecodeUploadResponse(body, r).empty()) {
    return;
  }
  for (const auto& e : r.data) {
    if (!handler::IsDailyLogDate(e.date)) {
      continue;
    }
    const std::string path = handler::DailyLogPathOf(e.date);
    FUZZ_CHECK(path.rfind("logs/", 0) == 0 && path.find('/', 5) == std::string::npos, path);
    FUZZ_CHECK(path.find("..") == std::string::npos && path.find('\0') == std::string::npos, path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  uploadAnswer(body);
  logCheck(body);
  return 0;
}
