// UPS answer decoding: the status bits, the alarm messages, the battery table.
#include "pack_ups/decode.h"

#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "pack_ups/report.h"
#include "pack_ups/seams.h"

namespace pack_ups {
namespace {

std::atomic<int> g_bp{100};  // copy of the last computed battery percentage

// The answers are bytes from a serial line; Latin-1 mode makes every byte one character, so invalid UTF-8 can
// never make a pattern behave differently from its ASCII reading.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Group 1 takes the seven readings, group 2 the eight status digits. The digits may be 0 to 9, not
// just 0 and 1, and fillLocked relies on that. Readings must be separated by exactly one blank, so
// the text has to be normalised first. Text after the eighth digit is ignored.
const RE2& statusPattern() {
  static const RE2 re(R"(\(\s?(\d+\.\d+ \d+\.\d+ \d+\.\d+ \d+ \d+\.\d+ \d+\.\d+ \d+\.\d+) (\d{8}))", latin1());
  return re;
}
const RE2& ratingPattern() {
  static const RE2 re(R"(#(\d+\.\d+) (\d+) (\d+\.\d+) (\d+\.\d+))", latin1());
  return re;
}
// Takes everything after a '#' up to the next '#' or newline.
const RE2& identityPattern() {
  static const RE2 re(R"(#([^#\n]+))", latin1());
  return re;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) {
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && !isSpace(text[i])) {
      ++i;
    }
    if (i > start) {
      out.emplace_back(text.substr(start, i - start));
    }
  }
  return out;
}

// A whole text as a number, the way the status numbers are read: no blanks, nothing after the number.
// Returns "" or an error text; the value is 0 on error.
std::string parseFloat(const std::string& text, double& value) {
  value = 0;
  // strtod would skip leading blanks, so they are refused here; the `end` check below refuses
  // anything trailing.
  if (text.empty() || isSpace(text.front())) {
    return "strconv.ParseFloat: parsing \"" + text + "\": invalid syntax";
  }
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return "strconv.ParseFloat: parsing \"" + text + "\": invalid syntax";
  }
  // Only overflow is an error; a value too small to represent keeps what strtod returned.
  if (errno == ERANGE && std::isinf(v)) {
    return "strconv.ParseFloat: parsing \"" + text + "\": value out of range";
  }
  value = v;
  return "";
}

// The battery table: exact keys first.
const std::vector<std::pair<double, int>>& batteryTable() {
  static const std::vector<std::pair<double, int>> table = [] {
    std::vector<std::pair<double, int>> t;
    // Keys go through strtod just as the readings do, so "2.25" yields the same double on both
    // sides and the == in GetBateraiPercentage is reliable.
    const auto add = [&t](const std::string& key, int pct) { t.emplace_back(std::strtod(key.c_str(), nullptr), pct); };
    const char* low[] = {"0.56", "0.57", "0.58", "0.59"};
    for (int i = 0; i < 4; ++i) {
      add(low[i], i);
    }
    // 1.00 maps to 4 and 1.59 to 63; the next loop carries on with 2.00 at 64 up to 2.16 at 80.
    for (int h = 0; h <= 59; ++h) {
      add(fmt::format("1.{:02d}", h), 4 + h);
    }
    for (int h = 0; h <= 16; ++h) {
      add(fmt::format("2.{:02d}", h), 64 + h);
    }
    const std::pair<const char*, int> knee[] = {{"2.17", 83}, {"2.18", 85}, {"2.19", 87}, {"2.20", 88}, {"2.21", 90}};
    for (const auto& [k, p] : knee) {
      add(k, p);
    }
    for (int h = 22; h <= 30; ++h) {
      add(fmt::format("2.{:02d}", h), 100);
    }
    return t;
  }();
  return table;
}

// What one status decode decided, reported after the lock is released.
struct Decision {
  bool changed = false;
  // Holds one message only: a later condition in fillLocked overwrites an earlier one.
  std::string message;
  std::string q1;
  std::string batteryLevel;
  std::vector<std::string> logLines;
};

// Applies the status text to the record (caller holds the status-model lock). Returns "" or the bit-length error,
// in which case nothing has changed.
std::string fillLocked(models::UPSDataInfo& u, const std::string& text, Decision& d) {
  const std::vector<std::string> f = fields(text);
  if (f.size() < 8 || f[7].size() < 8) {
    return "binary string length must be 8";
  }
  const std::string& bits = f[7];
  int64_t c[8];
  for (int i = 0; i < 8; ++i) {
    c[i] = toInt(std::string_view(&bits[i], 1));
  }
  // A zero time means no status has been decoded yet. The first decode has nothing to compare
  // with, so it raises no message, though it can still set `changed`.
  const bool first = u.LastUpdateData.IsZero();

  int64_t utilityFail = c[0];
  int64_t lowBat = c[1];
  int64_t bypass = c[2];
  // One digit carries two conditions here: 1 is a UPS failure, 2 an overload. The fifth digit
  // works alike: 1 sets upsOn, 3 sets batteryFail, 2 sets both.
  int64_t upsFail = c[3] == 1 ? 1 : 0;
  int64_t overload = c[3] == 2 ? 1 : 0;
  int64_t upsOn = (c[4] == 1 || c[4] == 2) ? 1 : 0;
  int64_t batteryFail = (c[4] == 2 || c[4] == 3) ? 1 : 0;
  if (c[6] == 1) {
    upsOn = 0;
  }
  int64_t beeperOn = c[7];
  // Built from the raw digits, so the override by c[6] does not lower it: "00001001" gives upsOn 1
  // and alarm 1, "00001011" gives upsOn 0 and still alarm 1.
  int64_t alarm = (c[3] == 1 || c[3] == 2 || (c[4] >= 1 && c[4] <= 3) || c[0] == 1) ? 1 : 0;

  // Has to run before the assignments below replace the old values. Overload and battery failure
  // count as changes but have no message of their own.
  d.changed = utilityFail != u.UtilityFail || lowBat != u.LowBat || bypass != u.Bypass || alarm != u.AlarmGeneral ||
              upsOn != u.UPSOn || upsFail != u.UPSFail || overload != u.Overload || beeperOn != u.BeeperOn ||
              batteryFail != u.BatteryFail;
  if (!first) {
    const auto rose = [](int64_t before, int64_t after) { return after == 1 && before != 1; };
    if (rose(u.UtilityFail, utilityFail)) {
      d.message = "UPS Lost Power (Utility Fail)<br>";
    }
    if (rose(u.LowBat, lowBat)) {
      d.message = "UPS Battery Low Status<br>";
    }
    if (rose(u.Bypass, bypass)) {
      d.message = "UPS Bypass Mode On<br>";
    }
    if (rose(u.UPSOn, upsOn)) {
      d.message = "UPS Shutdown Active<br>";
    }
    if (rose(u.UPSFail, upsFail)) {
      d.message = "UPS Fail<br>";
    }
  }
  u.UtilityFail = utilityFail;
  u.LowBat = lowBat;
  u.Bypass = bypass;
  u.AlarmGeneral = alarm;
  u.UPSOn = upsOn;
  u.UPSFail = upsFail;
  u.Overload = overload;
  u.BeeperOn = beeperOn;
  u.BatteryFail = batteryFail;

  // A measured value under (or over) its limit is worth a message only when its text moved.
  const auto threshold = [&](const std::string& value, std::string& stored, const char* label, bool over, double limit,
                             const char* message) {
    // A text that cannot be parsed is logged and compared as 0.
    double v = 0;
    const std::string err = parseFloat(value, v);
    if (!err.empty()) {
      d.logLines.push_back(std::string(label) + " " + err);
    }
    // With input voltage, 198.0 followed by 198.0 stays silent, while 198.0 followed by 197.5
    // reports again.
    if (!first && (over ? v > limit : v < limit) && value != stored) {
      d.changed = true;
      d.message = message;
    }
    stored = value;
  };
  threshold(f[0], u.Stream.InputVoltage, "Error converting input voltage to float:", false, 200,
            "UPS Input Voltage Under 200 V<br>");
  u.Stream.InputFaultVoltage = f[1];
  threshold(f[2], u.Stream.OutputVoltage, "Error converting output voltage to float:", false, 200,
            "UPS Output Voltage Under 200 V");
  u.Stream.OutputCurrent = f[3];
  u.Stream.InputFrequency = f[4];
  const std::string battery = f[5];
  threshold(f[6], u.Stream.Temperature, "Error converting temperature to float:", true, 40,
            "UPS Temperature Over 40 \xC2\xB0"
            "C");

  // The percentage comes last, so its message replaces those of the flags, voltages and
  // temperature. At or below 50 it is repeated only when the percentage moves.
  const int pct = GetBateraiPercentage(battery);
  g_bp.store(pct);
  if (pct <= 50 && !first && pct != u.Stream.BatteryPercentage) {
    d.changed = true;
    d.message = "UPS Battery Capacity Under 50%";
  }
  u.Stream.BatteryPercentage = pct;
  // Ends the first-decode state, so it must stay after the last use of `first`.
  u.LastUpdateData = models::Time::At(helpers::Now());
  d.q1 = u.Q1;
  d.batteryLevel = u.Stream.BatteryLevel;
  return "";
}

// Must run without the status-model lock. State 0 goes with a message; state 1 with an empty text
// is sent for each decode that has nothing to tell.
void report(const Decision& d) {
  for (const auto& line : d.logLines) {
    QLOG(helpers::PeerText(line));
  }
  if (d.changed) {
    PublishNow();
  }
  if (!d.message.empty()) {
    NotifyUps(d.message, 0, d.q1, d.batteryLevel);
  } else {
    NotifyUps("", 1, d.q1, d.batteryLevel);
  }
}

}  // namespace

Result SetUpsData(const std::string& payload) {
  std::string text = replaceMultipleSpaces(payload);
  // An answer that lost its opening bracket is still accepted: the pattern needs one, so it is put
  // in front.
  if (text.find('(') == std::string::npos) {
    text.insert(text.begin(), '(');
  }
  std::string readings;
  std::string bits;
  if (!RE2::PartialMatch(text, statusPattern(), &readings, &bits)) {
    return {};
  }
  // The stored text has no bracket: "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001". fillLocked
  // splits it again, so f[5] is "2.25" and f[7] the status digits.
  const std::string q1 = readings + " " + bits;
  Decision d;
  // Q1, its time and the derived flags change under one lock, so no reader sees a new Q1 beside
  // old flags.
  const std::string err = models::State().With([&](models::Shared& s) {
    auto& u = s.My_RespAllData.Data.UPSData;
    u.Q1 = q1;
    u.Dt = models::Time::At(helpers::Now());
    return fillLocked(u, q1, d);
  });
  if (!err.empty()) {
    QLOG("Error: SetUpsData -> ReadUPSData: " + helpers::PeerText(err));
    return Result::Fail(err);
  }
  report(d);
  return {};
}

// Takes the text as it is, without normalising or pattern check, and leaves Q1 alone, so the
// notification carries the Q1 stored earlier.
std::string FillUPSData_And_Check(const std::string& text) {
  Decision d;
  const std::string err =
      models::State().With([&](models::Shared& s) { return fillLocked(s.My_RespAllData.Data.UPSData, text, d); });
  if (!err.empty()) {
    return err;
  }
  report(d);
  return "";
}

// Unlike the status decoder, an answer that does not match is a failure. The third number, "24.00"
// in "#230.0 004 24.00 50.0", becomes the battery level sent with later notifications.
Result SetUpsRated(const std::string& payload) {
  const std::string text = replaceMultipleSpaces(payload);
  std::string volt;
  std::string current;
  std::string battery;
  std::string freq;
  if (!RE2::PartialMatch(text, ratingPattern(), &volt, &current, &battery, &freq)) {
    return Result::Fail("rating answer not recognised");
  }
  const std::string f = volt + " " + current + " " + battery + " " + freq;
  models::State().With([&](models::Shared& s) {
    auto& u = s.My_RespAllData.Data.UPSData;
    u.F = f;
    u.Stream.BatteryLevel = battery;
  });
  return {};
}

Result SetUpsModel(const std::string& payload) {
  std::string raw;
  // Matched on the raw payload: collapsing white space first would turn the newline that ends the
  // identity into a blank.
  if (!RE2::PartialMatch(payload, identityPattern(), &raw)) {
    return Result::Fail("identity answer not recognised");
  }
  // Filtering comes before collapsing because a removed character can leave two blanks together:
  // "A * B" becomes "A  B", then "A B".
  const std::string model = replaceMultipleSpaces(
      removeUnidentifiedChars(raw, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-,. "));
  models::State().With([&](models::Shared& s) { s.My_RespAllData.Data.UPSData.Model = model; });
  return {};
}

int GetBateraiPercentage(const std::string& voltage) {
  double v = 0;
  if (!parseFloat(voltage, v).empty()) {
    return 0;
  }
  // Exact keys go before the ranges: 1.75 is not in the table and gets 63, 2.35 gets 100, and 0.50
  // falls through to 0.
  for (const auto& [key, pct] : batteryTable()) {
    if (v == key) {
      return pct;
    }
  }
  if (v >= 1.6 && v <= 1.99) {
    return 63;
  }
  if (v >= 2.31) {
    return 100;
  }
  return 0;
}

int64_t toInt(std::string_view text) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Guarantees that v * 10 + 9 still fits in an int64_t.
    if (v > (INT64_MAX - 9) / 10) {
      return 0;  // out of range reads as no number
    }
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::string replaceMultipleSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (const char c : text) {
    if (isSpace(c)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing runs vanish.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out.push_back(' ');
      pendingSpace = false;
    }
    out.push_back(c);
  }
  return out;
}

std::string removeUnidentifiedChars(std::string_view text, std::string_view allowed) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (allowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// Atomic, so callers need not take the status-model lock.
int LastBatteryPercentage() { return g_bp.load(); }

void ResetDecoderForTest() { g_bp.store(100); }

}  // namespace pack_ups
