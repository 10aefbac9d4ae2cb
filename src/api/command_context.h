// The command context: the values a capture or NVR-setting command carries ("#"-separated text), parsed by
// ExtractCommandContext and read by the upload that serves the command and by the NVR drivers.
//
// One process-wide context holds what the latest parse set; a value that a command does not set keeps the
// previous command's. Because commands run in tasks of their own, every parse works under one lock and hands its
// caller a private copy of the result: the caller carries that copy to its upload or NVR request, so a command
// running at the same time can never change the site id, times or batch id of another.
// Any thread may call these.
#pragma once

#include <string>

namespace api {

struct CommandContext {
  std::string siteID;        // site id sent with an upload
  std::string action;        // the command word (element 0)
  std::string startTime;     // start of the captured period
  std::string endTime;       // end of the captured period
  std::string fileDate;      // day of the capture, YYYY-MM-DD
  std::string videoFormat;   // container asked for by a recording request
  std::string mark;          // mark of an upload; also sent as its tag
  std::string batchId;       // batch id of an upload; when empty, the upload makes one
  bool NTPEnabled = false;   // NTP switched on
  std::string IsNTPEnabled;  // the NTP switch as received
  std::string CustomServer;  // NTP server
  std::string NTPPort;
  std::string NTPInterval;
  std::string SystemDate;  // date to set on the NVR
  std::string SystemTime;  // time to set on the NVR
  std::string DateFormat;
  std::string TimeZone;

  bool operator==(const CommandContext&) const = default;
};

struct ExtractResult {
  CommandContext ctx;      // this command's own copy of the context
  bool timeError = false;  // a time of a get_record command could not be parsed
};

// Parses a whole command text into the process-wide context and returns this command's copy of it.
ExtractResult ExtractCommandContext(const std::string& text);

// A copy of the process-wide context as the latest parse left it.
CommandContext LastCommandContext();

// "YYYY-MM-DD HH:MM:SS" read as UTC, written as "YYYY-MM-DDTHH:MM:SSZ". Any other form (or an impossible date)
// gives "" and the error text in *error.
std::string ConvertTimestamp(const std::string& dateTime, std::string* error = nullptr);
// "YYYY-MM-DD HH:MM:SS" to "YYYY-MM-DD"; "" and the error text in *error for any other form.
std::string extractYearMonthDay(const std::string& dateTime, std::string* error = nullptr);

// Ten characters drawn uniformly from 0-9, a-z, A-Z (batch ids).
std::string generateUniqueString();

}  // namespace api
