// The picture and recording commands of the Huawei driver: pictures the NVR hands over as base64 (saved as
// "snapshot.jpg" and sent to the backend as base64), clips from the NVR's RTSP playback, and the recording days of
// the last three months, written per channel to the day-distribution file and uploaded once per channel.
//
// Threads: the command thread that owns the driver object. "snapshot.jpg" is written under a lock of its own; the
// day-distribution file only under DayDistributionMutex (date_distribution.h), shared with the Hikvision driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack_nvr/huawei/client.h"

namespace pack_nvr {

// "get_snapshot" and "get_record": the capture result list (JSON) of all channels, or empty data when the channel
// answer was not "success".
Result hwCmdSnapShot(HuaweiDriver& d, const NvrCommand& cmd);
Result hwCmdRecord(HuaweiDriver& d, const NvrCommand& cmd);
// One channel's picture, uploaded: the backend's answer, or nothing when no good picture came (nothing is sent).
Result hwGetSnapshot(HuaweiDriver& d, const std::string& channelName, const NvrCommand& cmd);
// One channel's clip, uploaded: the backend's answer, nothing when both capture methods failed, or the upload
// error.
Result hwGetRtsp(HuaweiDriver& d, const std::string& channelNumber, const NvrCommand& cmd);
std::string hwGetRtspUrl(const NvrSettings& s, const std::string& channelNumber, const std::string& startTime,
                         const std::string& endTime);

// "get_date_distribution": the text [] (empty data when the channel answer was not "success").
Result hwGetDateDistribution(HuaweiDriver& d);
// One channel's months written to the file and uploaded; the file text before minifying.
Result hwGetDateDistributionData(HuaweiDriver& d, int64_t channel);
// The month request's answer.
Result hwGetDataDistribution(HuaweiDriver& d, int year, int month, int64_t channel);

// The snapshot answer: `result` and the base64 picture (`data`.`img_data`); "" or the decoding error.
std::string DecodeSnapshotAnswer(const std::string& body, std::string& result, std::string& image);

// Request bodies.
std::string SnapshotRequest(const std::string& channelName);
std::string MonthRequest(int year, int month);

struct DayData {
  int64_t day_of_month = 0;
  int64_t id = 0;
  bool record = false;
  std::string record_type;
};
struct DailyDistributionResponse {
  std::vector<DayData> days;
  int month = 0;
  int year = 0;
};

// 0 "", 1 "time", 2 "motion", 3 "time", anything else "".
std::string RecordTypeText(int64_t type);
// The month answer as one entry per day of the month. An answer with fewer values than the month has days fails
// (the month is left out) rather than inventing the missing days. Returns "" or the error.
std::string parseResponse(const std::string& answer, int month, int year, DailyDistributionResponse& out);
// The month result as JSON, members in the order the backend reads them.
std::string MonthResultJSON(const DailyDistributionResponse& r);

// The standard base64 alphabet with padding (RFC 4648); false for anything else.
bool DecodeBase64(const std::string& in, std::string& out);

}  // namespace pack_nvr
