// Answers of a Huawei recorder (JSON): every decoder of the driver reads the same bytes, and so do the snapshot and
// month-of-recordings readers of its capture commands, whose results go on into the picture and the month entry.
//
// What must hold besides "no crash": the channel list keeps at most its cap and counts what it dropped; a month
// answer gives exactly one entry per day of the month or an error, and its entry is JSON; the base64 reader takes
// back exactly what a standard encoder wrote, with or without line breaks.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "encoding/json_value.h"
#include "fuzz_support.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/huawei/captures.h"
#include "pack_nvr/huawei/records.h"

namespace {

void decodeRecords(const std::string& body) {
  pack_nvr::HuaweiFetchInfo fetch;
  pack_nvr::DecodeHuaweiFetchInfo(body, fetch);
  pack_nvr::HwBaseInfoData base;
  pack_nvr::DecodeHwBaseInfo(body, base);
  pack_nvr::HwChannelData channels;
  if (pack_nvr::DecodeHwChannelData(body, channels).empty()) {
    FUZZ_CHECK(channels.channel_info.size() <= pack_nvr::kMaxNvrChannels, body);
    FUZZ_CHECK(channels.dropped == 0 || channels.channel_info.size() == pack_nvr::kMaxNvrChannels, body);
    pack_nvr::DescribeHwChannelData(channels);
  }
  pack_nvr::HwGetStorageInfoData storage;
  pack_nvr::DecodeHwStorageInfo(body, storage);
  pack_nvr::HwNetworkData network;
  pack_nvr::DecodeHwNetwork(body, network);
  pack_nvr::HwSystemTimeData time;
  pack_nvr::DecodeHwSystemTime(body, time);
  pack_nvr::HwSystemConfigNtp ntp;
  pack_nvr::DecodeHwNtp(body, ntp);
}

void snapshot(const std::string& body) {
  std::string result, image, picture;
  if (pack_nvr::DecodeSnapshotAnswer(body, result, image).empty() && !image.empty()) {
    pack_nvr::DecodeBase64(image, picture);
  }
}

void month(const std::string& body, int m, int year) {
  pack_nvr::DailyDistributionResponse r;
  if (!pack_nvr::parseResponse(body, m, year, r).empty()) {
    return;
  }
  FUZZ_CHECK(r.days.size() == static_cast<size_t>(pack_nvr::DaysInMonth(year, m)), body);
  const std::string json = pack_nvr::MonthResultJSON(r);
  nlohmann::json back;
  FUZZ_CHECK(encoding::ParseJSON(json, back).empty(), json);
  FUZZ_CHECK(back.at("track_daily_distribution").at("day_list").at("days").size() == r.days.size(), json);
}

// The bytes as a picture: encoded by libsodium (standard alphabet, padded), read back by the driver's reader.
void base64RoundTrip(const std::string& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  std::string back;
  FUZZ_CHECK(pack_nvr::DecodeBase64(text, back) && back == bytes, text);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) {
    wrapped += text.substr(i, 76) + "\r\n";
  }
  FUZZ_CHECK(pack_nvr::DecodeBase64(wrapped, back) && back == bytes, wrapped);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  if (sodium_init() < 0) {
    return 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  decodeRecords(body);
  snapshot(body);
  month(body, 2, 2024);
  month(body, 4, 2023);
  base64RoundTrip(body);
  return 0;
}
