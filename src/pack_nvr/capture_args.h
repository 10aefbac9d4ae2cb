// The NVR-side command arguments (the capture arguments), the time conversions the capture and search commands
// use, and the JSON form of a recording-search result list.
//
// The capture arguments are process-wide: a value that a command does not carry keeps what an earlier command
// left (maxResult starts at 50). Commands run in tasks of their own, so ExtractCaptureArgs updates those values under
// one lock and hands its caller a private copy; the caller uses only that copy, and a command running at the same
// time can never change the channel, times or format of another between its parse and its use.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack_nvr {

struct CaptureArgs {
  std::string startTime;
  std::string endTime;
  std::string videoFormat;
  std::string channelId;
  int64_t maxResult = 50;

  bool operator==(const CaptureArgs&) const = default;
};

// Parses a whole command text into the process-wide capture arguments and returns this command's copy.
// A "get_record" for a Huawei NVR whose time cannot be read throws (the command's catch-all ends it).
CaptureArgs ExtractCaptureArgs(const std::string& text);
// A copy of the process-wide values as the latest parse left them.
CaptureArgs LastCaptureArgs();

// "YYYY-MM-DD HH:MM:SS" read as Western Indonesia time, 7 hours subtracted, written "YYYY-MM-DDTHH:MM:SSZ".
// Empty input prints a notice and gives "" without an error; unreadable input gives "" and the error in *error.
std::string ConvertWIBToUTC(const std::string& dateTime, std::string* error = nullptr);
// "YYYY-MM-DD HH:MM:SS" (local time) written with the same digits as "YYYYMMDDTHHMMSSZ".
std::string ConvertHKtz(const std::string& dateTime, std::string* error = nullptr);
// "YYYY-MM-DD HH:MM:SS" written with the same digits as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatDateTime(const std::string& dateTime, std::string* error = nullptr);

// One entry of a recording search.
struct SearchResult {
  int64_t No = 0;           // "no"
  std::string FileName;     // "file_name"
  std::string StartTime;    // "start_time"
  std::string EndTime;      // "end_time"
  std::string FileSize;     // "file_size"
  std::string PlaybackURI;  // "playback_uri", left out when empty
};
// The JSON of the list indented by four blanks per level ("null" for an empty list).
std::string ToJSON(const std::vector<SearchResult>& results);

}  // namespace pack_nvr
