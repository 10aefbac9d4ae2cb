// The command-argument parser of the backend client, its time texts and batch ids.
#include "api/command_context.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

#include "api/internal.h"
#include "api/seams.h"
#include "helpers/clock.h"
#include "helpers/fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "setting/config.h"

namespace api {
namespace {

// Only the three functions that touch g_ctx directly take this lock. applyCommand does not, so it
// may work on g_ctx only while its caller holds it.
std::mutex g_ctx_mutex;
CommandContext g_ctx;  // guarded by g_ctx_mutex: what the latest parse set

struct DateTime {
  int year, month, day, hour, minute, second;
};

// Leaves pos on the first character not taken, also when it fails for too few digits. With
// maxDigits 2, "123" gives 12 and the 3 is left for the next check to reject. Callers ask for at
// most four digits, so v cannot overflow.
bool readDigits(const std::string& s, size_t& pos, size_t minDigits, size_t maxDigits, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = v;
  return n >= minDigits;
}

bool expect(const std::string& s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// month must already be 1 to 12 because it indexes the table; parseDateTime tests it first for
// that reason. February has 29 days in 2000 but 28 in 1900.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads "YYYY-MM-DD HH:MM:SS" (the hour may have one digit), checking that the date exists.
bool parseDateTime(const std::string& s, DateTime& dt, std::string* error) {
  size_t pos = 0;
  // The chain stops at the first mismatch, and the members not reached keep the zeros the callers
  // gave them. The last test rejects trailing text such as "Z" or fractional seconds.
  const bool shape = readDigits(s, pos, 4, 4, dt.year) && expect(s, pos, '-') && readDigits(s, pos, 2, 2, dt.month) &&
                     expect(s, pos, '-') && readDigits(s, pos, 2, 2, dt.day) && expect(s, pos, ' ') &&
                     readDigits(s, pos, 1, 2, dt.hour) && expect(s, pos, ':') && readDigits(s, pos, 2, 2, dt.minute) &&
                     expect(s, pos, ':') && readDigits(s, pos, 2, 2, dt.second) && pos == s.size();
  const char* problem = nullptr;
  if (!shape) {
    problem = "not of the form YYYY-MM-DD HH:MM:SS";
  } else if (dt.month < 1 || dt.month > 12) {
    problem = "month out of range";
  } else if (dt.day < 1 || dt.day > daysInMonth(dt.year, dt.month)) {
    problem = "day out of range";
  } else if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
    problem = "time out of range";
  }
  if (problem == nullptr) {
    return true;
  }
  if (error != nullptr) {
    *error = fmt::format("parsing time \"{}\": {}", s, problem);
  }
  return false;
}

// Applies one command to the context. Returns true when a get_record time could not be read.
bool applyCommand(const std::string& text, const std::string& configSiteId, const std::string& nvrTipe,
                  CommandContext& c) {
  // These start fresh on each command, so an earlier mark or batch id cannot reach a later upload.
  // Apart from the action, other members change only where a branch below sets them.
  c.siteID = configSiteId;
  c.mark = "request";
  c.batchId.clear();

  const std::vector<std::string> el = helpers::SplitFieldsCopied(text);
  c.action = el[0];
  const size_t n = el.size();

  if (c.action == "get_record") {
    if (n > 1) {
      c.siteID = el[1];
    }
    // For this recorder type only the site id is taken: the remaining arguments are skipped and no
    // time error is reported.
    if (nvrTipe == "spc") {
      return false;
    }
    bool bad = false;
    if (n > 2) {
      // Empty is ConvertTimestamp's failure sign. It is stored too, so an unreadable time replaces
      // the previous command's, and parsing goes on to the remaining arguments.
      c.startTime = ConvertTimestamp(el[2]);
      bad = bad || c.startTime.empty();
    }
    if (n > 3) {
      std::string err;
      // The day is that of the start time: a recording from 23:50 to 00:10 is dated by the day it
      // began.
      c.fileDate = extractYearMonthDay(el[2], &err);
      if (!err.empty()) {
        QLOG("error while extract year month day: ", helpers::PeerText(err));
      }
      c.endTime = ConvertTimestamp(el[3]);
      bad = bad || c.endTime.empty();
    }
    if (n > 4) {
      c.videoFormat = el[4];
    }
    if (n > 5) {
      c.mark = el[5];
    }
    if (n > 6) {
      c.batchId = el[6];
    }
    return bad;
  }
  if (c.action == "get_snapshot") {
    if (n > 1) {
      c.siteID = el[1];
    }
    if (n > 2) {
      c.mark = el[2];
    }
    if (n > 3) {
      c.batchId = el[3];
    }
    // A snapshot is one moment, so its end equals its start. Both are local time with a space in
    // the middle, unlike the "T...Z" text of get_record.
    c.fileDate = helpers::FormatLocal(helpers::Now(), "%Y-%m-%d");
    c.startTime = helpers::FormatLocal(helpers::Now(), "%Y-%m-%d %H:%M:%S");
    c.endTime = c.startTime;
    return false;
  }
  if (c.action == "set_ntp") {
    // Cleared first, so a command without the switch leaves NTP off, while the text members keep
    // their earlier values. Only the exact text "true" turns it on.
    c.NTPEnabled = false;
    if (n > 1) {
      c.IsNTPEnabled = el[1];
      c.NTPEnabled = el[1] == "true";
    }
    if (n > 2) {
      c.CustomServer = el[2];
    }
    if (n > 3) {
      c.NTPPort = el[3];
    }
    if (n > 4) {
      c.NTPInterval = el[4];
    }
    return false;
  }
  if (c.action == "set_system_time") {
    if (n > 1) {
      c.SystemDate = el[1];
    }
    if (n > 2) {
      c.SystemTime = el[2];
    }
    if (n > 3) {
      c.DateFormat = el[3];
    }
    if (n > 4) {
      c.TimeZone = el[4];
    }
  }
  // Also reached by unknown command words, which change only the action and the three members
  // reset at the top.
  return false;
}

}  // namespace

ExtractResult ExtractCommandContext(const std::string& text) {
  // Configuration reads happen outside the context lock: the store has a lock of its own.
  auto& cfg = setting::Config();
  const std::string configSiteId = cfg.GetString("monstats.site-id");
  const std::string nvrTipe = cfg.GetString("monstats.nvr.tipe");
  ExtractResult result;
  // Held over both the parse and the copy; if it were released in between, another command could
  // overwrite g_ctx before this one copied it.
  std::lock_guard lock(g_ctx_mutex);
  result.timeError = applyCommand(text, configSiteId, nvrTipe, g_ctx);
  result.ctx = g_ctx;
  return result;
}

CommandContext LastCommandContext() {
  std::lock_guard lock(g_ctx_mutex);
  return g_ctx;
}

void ResetCommandContext() {
  std::lock_guard lock(g_ctx_mutex);
  g_ctx = CommandContext{};
}

std::string ConvertTimestamp(const std::string& dateTime, std::string* error) {
  DateTime dt{};
  if (!parseDateTime(dateTime, dt, error)) {
    return "";
  }
  // The digits are only rearranged and padded, with no zone conversion: "2024-05-01 9:05:00"
  // becomes "2024-05-01T09:05:00Z".
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

std::string extractYearMonthDay(const std::string& dateTime, std::string* error) {
  DateTime dt{};
  if (!parseDateTime(dateTime, dt, error)) {
    return "";
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", dt.year, dt.month, dt.day);
}

std::string generateUniqueString() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Seeded once from the time in nanoseconds and then drawn on, so two batches made in the same nanosecond
  // still differ.
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // sizeof counts the terminating NUL: 62 characters give 63, so the highest index is 61 and the
  // NUL is never drawn.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string out(10, '0');
  std::lock_guard lock(mu);
  for (char& c : out) {
    c = kChars[pick(rng)];
  }
  return out;
}

std::string todayLocal() { return helpers::FormatLocal(helpers::Now(), "%Y-%m-%d"); }

}  // namespace api
