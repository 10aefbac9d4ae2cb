// The picture and recording commands of the Hikvision driver (also family "gsb"): snapshots of the online
// channels from their live RTSP streams, clips from the NVR's RTSP playback, the ISAPI recording search, and the
// recording days of the last three months collected in the day-distribution file; every capture and the file are
// uploaded to the backend.
//
// Threads: the command thread that owns the driver object. The day-distribution file is written only under
// DayDistributionMutex (date_distribution.h), shared with the Huawei driver.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pack_nvr/capture_args.h"
#include "pack_nvr/hikvision/client.h"

namespace pack_nvr {

// The stream id of a channel: the id, the digit 0 and the id again (1 gives 101, 12 gives 12012).
std::string genCHid(const std::string& id);

// "get_snapshot" and "get_record": the capture result list (JSON) of the online channels.
Result hkCmdSnapShot(HikvisionDriver& d, const NvrCommand& cmd);
Result hkCmdRecord(HikvisionDriver& d, const NvrCommand& cmd);
// One channel's picture or clip, uploaded: the backend's answer, or nothing when the capture failed.
Result gsbGetSnapshot(HikvisionDriver& d, const std::string& streamId, const NvrCommand& cmd);
Result hkGetRtsp(HikvisionDriver& d, const std::string& streamId, const NvrCommand& cmd);

// The live-picture and playback URLs, credentials inserted as they are.
std::string gsbSnapshotUrl(const NvrSettings& s, const std::string& streamId);
std::string hkGetRtspUrl(const NvrSettings& s, const std::string& streamId, const std::string& startTime,
                         const std::string& endTime);

// "get_content_search": the search result list as indented JSON ("null" without matches).
Result hkGetContentSearch(HikvisionDriver& d, const NvrCommand& cmd);
// The search description: one line, values escaped for XML.
std::string SearchDescription(const std::string& searchId, const CaptureArgs& args);
// The playback URIs of a search answer, in order; "" or the decoding error.
std::string DecodeSearchAnswer(const std::string& body, std::vector<std::string>& uris);
// The result entries of the URIs; "" or the error of the first URI or time that cannot be read (printed or
// logged here).
std::string SearchEntries(const std::vector<std::string>& uris, std::vector<SearchResult>& out);

// "get_date_distribution": fills and uploads the day-distribution file; the data is the text [].
Result hkGetDateDistribution(HikvisionDriver& d);
// The three month requests of one track (failures are logged and skipped).
void hkGetDateDistributionData(HikvisionDriver& d, int64_t track);
// One month of one track appended to the file.
Result hkGetDataDistribution(HikvisionDriver& d, int year, int month, int64_t track);
// The day request body.
std::string DayRequest(int year, int month);

// One day of a recording-day answer (dayList/day).
struct HkDay {
  int64_t id = 0;
  int64_t dayOfMonth = 0;
  bool record = false;
  std::string recordType;
};
// The days of a recording-day answer, in order; "" or the decoding error.
std::string DecodeDayList(const std::string& body, std::vector<HkDay>& days);
// The day file's entry for one month of one track.
nlohmann::json DayEntry(int64_t track, int year, int month, const std::vector<HkDay>& days);
// The day file's text of its entries. A recorder's text that is not UTF-8 (a record type in a legacy code page) is
// written with U+FFFD in its place, so the month is kept rather than failing the whole command.
std::string DayFileText(const nlohmann::json& entries);

}  // namespace pack_nvr
