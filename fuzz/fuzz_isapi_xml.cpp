// Answers of a Hikvision (ISAPI) recorder: every decoder of the driver reads the same bytes, through the document
// splitter its query uses, and the recording search and recording-day answers go on through what the driver makes
// of them (the search result list, the day file's entry).
//
// What must hold besides "no crash": the channel list keeps at most its cap and counts what it dropped; decoding
// never produces more text than the answer holds (no entity expansion); the search result list and the day file's
// entry are written out as JSON whatever the recorder sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "encoding/json_value.h"
#include "fuzz_support.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/hikvision/captures.h"
#include "pack_nvr/hikvision/records.h"
#include "pack_nvr/xml_decode.h"
#include "xml_records.h"

namespace {

using pack_nvr::DecodeXMLDocument;
using pack_nvr::ParseXML;

size_t textOf(const std::vector<std::string>& v) {
  size_t n = 0;
  for (const auto& s : v) {
    n += s.size();
  }
  return n;
}

void decodeRecords(const std::string& body) {
  fuzz::DecodeBothWays<pack_nvr::HkUserCheck>(body, pack_nvr::DecodeUserCheck);
  {
    pack_nvr::HkDeviceInfo a, b;
    fuzz::DecodeBothWays(body, pack_nvr::DecodeDeviceInfo, a, b);
    for (const auto* r : {&a, &b}) {
      FUZZ_CHECK(
          textOf({r->deviceName, r->deviceID, r->model, r->serialNumber, r->macAddress, r->firmwareVersion,
                  r->firmwareReleasedDate, r->encoderVersion, r->encoderReleasedDate, r->deviceType}) <= body.size(),
          body);
    }
  }
  fuzz::DecodeBothWays<pack_nvr::HkHddList>(body, pack_nvr::DecodeHddList);
  fuzz::CheckChannelCap<pack_nvr::HkChannelInfoList>(body, pack_nvr::DecodeChannelInfoList);
  fuzz::DecodeBothWays<pack_nvr::HkNetworkInterfaceList>(body, pack_nvr::DecodeNetworkInterfaceList);
  fuzz::DecodeBothWays<pack_nvr::HkTime>(body, pack_nvr::DecodeTime);
  fuzz::DecodeBothWays<pack_nvr::HkNTPServerList>(body, pack_nvr::DecodeNTPServerList);
}

// The recording search: playback URIs, their entries, the result list the operator receives.
void searchAnswer(const std::string& body) {
  std::vector<std::string> uris;
  if (!pack_nvr::DecodeSearchAnswer(body, uris).empty()) {
    return;
  }
  FUZZ_CHECK(textOf(uris) <= body.size(), body);
  std::vector<pack_nvr::SearchResult> entries;
  if (!pack_nvr::SearchEntries(uris, entries).empty()) {
    return;
  }
  FUZZ_CHECK(entries.size() == uris.size(), body);
  for (const auto& e : entries) {
    FUZZ_CHECK(e.StartTime.size() == 19 && e.EndTime.size() == 19, e.StartTime + " " + e.EndTime);
  }
  nlohmann::json list;
  const std::string json = pack_nvr::ToJSON(entries);
  FUZZ_CHECK(encoding::ParseJSON(json, list).empty(), json);
  FUZZ_CHECK(entries.empty() ? list.is_null() : list.size() == entries.size(), json);
}

// The recording days: the entry appended to the day file must be writable as JSON.
void dayAnswer(const std::string& body) {
  std::vector<pack_nvr::HkDay> days;
  if (!pack_nvr::DecodeDayList(body, days).empty()) {
    return;
  }
  size_t text = 0;
  for (const auto& d : days) {
    text += d.recordType.size();
  }
  FUZZ_CHECK(text <= body.size(), body);
  const nlohmann::json entry = pack_nvr::DayEntry(101, 2024, 5, days);
  nlohmann::json file = nlohmann::json::array();
  file.push_back(entry);
  std::string written;
  try {
    written = pack_nvr::DayFileText(file);
  } catch (const nlohmann::json::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, "day entry not writable", e.what());
  }
  nlohmann::json back;
  FUZZ_CHECK(encoding::ParseJSON(written, back).empty(), written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  decodeRecords(body);
  searchAnswer(body);
  dayAnswer(body);
  return 0;
}
