// The capture arguments, time conversions and search-result JSON of the NVR drivers (see capture_args.h).
#include "pack_nvr/capture_args.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "encoding/json_writer.h"
#include "helpers/date_text.h"
#include "helpers/fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"

namespace pack_nvr {
namespace {

// Held just for the field writes and the copy out. LastCaptureArgs locks it itself and a
// std::mutex cannot be locked twice by one thread, so ExtractCaptureArgs must not call it while
// holding the lock.
std::mutex g_args_mutex;
CaptureArgs g_args;  // guarded by g_args_mutex

using DateTime = helpers::DateText;

// Appears in the error text alone; the accepted form is set by DateLayout::Plain, so editing this
// string does not change what parses.
constexpr const char* kLayout = "2006-01-02 15:04:05";

// The form YYYY-MM-DD HH:MM:SS, with a date that exists and a time of day within range.
bool parseDateTime(const std::string& s, DateTime& dt, std::string* error) {
  // By helpers::DateFault.
  static constexpr const char* kFaults[] = {"", "cannot parse", "month out of range", "day out of range",
                                            "hour, minute or second out of range"};
  // The fault's numeric value indexes kFaults, so that table must keep the order of the DateFault
  // enumerators.
  const helpers::DateFault fault = helpers::ReadDateText(s, helpers::DateLayout::Plain, dt);
  if (fault != helpers::DateFault::None && error != nullptr) {
    *error = fmt::format("parsing time \"{}\" as \"{}\": {}", s, kLayout, kFaults[static_cast<int>(fault)]);
  }
  return fault == helpers::DateFault::None;
}

std::string isoZ(const DateTime& dt) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

std::string plain(const DateTime& dt) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

// Goes through a count of seconds so that borrows cross day, month and year: 2024-03-01 03:00:00
// minus 7 hours is 2024-02-29 20:00:00. The date must exist, which parseDateTime has checked for
// its caller.
DateTime minusHours(const DateTime& dt, int hours) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year(dt.year), month(dt.month), std::chrono::day(dt.day)};
  const sys_seconds t =
      day + std::chrono::hours(dt.hour) + minutes(dt.minute) + seconds(dt.second) - std::chrono::hours(hours);
  // Rounding down rather than toward zero keeps the time of day non-negative for moments before
  // 1970 too.
  const sys_days d2 = floor<days>(t);
  const year_month_day ymd(d2);
  const hh_mm_ss hms(t - d2);
  return DateTime{int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                  int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

// A decimal integer with an optional sign and nothing else; false when it is not one or does not fit.
bool atoi64(const std::string& s, int64_t& out) {
  if (s.empty()) {
    return false;
  }
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign with no digit after it is not a number.
  if (i == s.size()) {
    return false;
  }
  // std::stoll alone would skip leading blanks and stop quietly at the first other character,
  // reading "12ab" as 12. After this check only the range can still fail.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') {
      return false;
    }
  }
  try {
    out = std::stoll(s);
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

void writeIndent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 4, ' ');
}

}  // namespace

std::string ConvertWIBToUTC(const std::string& dateTime, std::string* error) {
  if (dateTime.empty()) {
    helpers::Println("Error: Please enter a valid time string.");
    return "";
  }
  DateTime dt{};
  std::string err;
  if (!parseDateTime(dateTime, dt, &err)) {
    helpers::Println("Error parsing input:", helpers::PeerText(err));
    if (error != nullptr) {
      *error = err;
    }
    return "";
  }
  // For example "2024-01-01 05:30:00" gives "2023-12-31T22:30:00Z".
  const DateTime utc = minusHours(dt, 7);
  QLOG("HW Original Time:", plain(dt));
  QLOG("HW New Time (minus 7 hours):", plain(utc));
  return isoZ(utc);
}

std::string ConvertHKtz(const std::string& dateTime, std::string* error) {
  DateTime dt{};
  if (!parseDateTime(dateTime, dt, error)) {
    return "";
  }
  // No hours are shifted: "2024-05-06 07:08:09" becomes "20240506T070809Z".
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

std::string FormatDateTime(const std::string& dateTime, std::string* error) {
  DateTime dt{};
  if (!parseDateTime(dateTime, dt, error)) {
    return "";
  }
  return isoZ(dt);
}

CaptureArgs ExtractCaptureArgs(const std::string& text) {
  helpers::Println("ExtractCommand", helpers::PeerText(text));
  const std::vector<std::string> el = helpers::SplitFieldsCopied(text);
  const std::string& word = el[0];
  const size_t n = el.size();

  // Conversions run before the lock is taken; only the writes and the copy happen under it.
  if (word == "get_content_search") {
    CaptureArgs upd;
    // A field that is present but unreadable still counts as given: its conversion yields "",
    // which replaces the earlier time. Only an absent field keeps the old value.
    if (n > 2) {
      upd.startTime = FormatDateTime(el[2]);
    }
    if (n > 3) {
      upd.endTime = FormatDateTime(el[3]);
    }
    int64_t max = 0;
    // Text that is not a number, such as "abc", stores 0, not the initial 50.
    if (n > 4 && !atoi64(el[4], max)) {
      max = 0;
    }
    std::lock_guard lock(g_args_mutex);
    if (n > 1) {
      g_args.channelId = el[1];
    }
    if (n > 2) {
      g_args.startTime = upd.startTime;
    }
    if (n > 3) {
      g_args.endTime = upd.endTime;
    }
    if (n > 4) {
      g_args.maxResult = max;
    }
    // The returned copy is made before the lock guard is destroyed, so it cannot mix in another
    // command's writes.
    return g_args;
  }
  if (word == "get_record") {
    // Without both times nothing is updated, and the caller gets the values left by earlier
    // commands.
    if (n < 4) {
      return LastCaptureArgs();
    }
    std::string start;
    std::string end;
    if (setting::Config().GetString("monstats.nvr.tipe") == "huawei") {
      helpers::Println("huawei");
      // The start is converted first, and a failure throws before the lock is taken, so the
      // process-wide values stay as they were.
      for (const auto& [in, out] : {std::pair{&el[2], &start}, std::pair{&el[3], &end}}) {
        std::string err;
        *out = ConvertWIBToUTC(*in, &err);
        if (!err.empty()) {
          QLOG("error :", helpers::PeerText(err));
          throw std::runtime_error(err);
        }
      }
    } else {
      helpers::Println("not huawei");
      // No error pointer is passed here: an unreadable time becomes "" and is stored, where the
      // Huawei branch throws.
      start = ConvertHKtz(el[2]);
      end = ConvertHKtz(el[3]);
    }
    std::lock_guard lock(g_args_mutex);
    // Both fields exist because n is at least 4 here. The channel in g_args is left alone, as
    // el[1] is not read for this command.
    g_args.startTime = start;
    g_args.endTime = end;
    if (n > 4) {
      g_args.videoFormat = el[4];
    }
    return g_args;
  }
  // An unknown word is only reported; like "get_snapshot" it changes nothing and gets the latest
  // values.
  if (word != "get_snapshot") {
    helpers::Println("Command not found");
  }
  return LastCaptureArgs();
}

CaptureArgs LastCaptureArgs() {
  std::lock_guard lock(g_args_mutex);
  return g_args;
}

void ResetCaptureArgs() {
  std::lock_guard lock(g_args_mutex);
  g_args = CaptureArgs{};
}

std::string ToJSON(const std::vector<SearchResult>& results) {
  if (results.empty()) {
    return "null";
  }
  std::string out = "[";
  bool firstItem = true;
  for (const SearchResult& r : results) {
    out += firstItem ? "" : ",";
    firstItem = false;
    writeIndent(out, 1);
    out += "{";
    bool firstMember = true;
    // Puts the comma before each member but the first, so the optional playback_uri can be left
    // out without leaving a trailing comma.
    const auto member = [&](const char* key) {
      out += firstMember ? "" : ",";
      firstMember = false;
      writeIndent(out, 2);
      encoding::AppendQuoted(out, key);
      out += ": ";
    };
    member("no");
    out += std::to_string(r.No);
    member("file_name");
    encoding::AppendQuoted(out, r.FileName);
    member("start_time");
    encoding::AppendQuoted(out, r.StartTime);
    member("end_time");
    encoding::AppendQuoted(out, r.EndTime);
    member("file_size");
    encoding::AppendQuoted(out, r.FileSize);
    if (!r.PlaybackURI.empty()) {
      member("playback_uri");
      encoding::AppendQuoted(out, r.PlaybackURI);
    }
    writeIndent(out, 1);
    out += "}";
  }
  writeIndent(out, 0);
  out += "]";
  return out;
}

}  // namespace pack_nvr
