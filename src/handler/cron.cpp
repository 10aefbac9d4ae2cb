// Cron expressions in local time and the scheduler that runs its jobs on the timer thread.
#include "handler/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "helpers/any.h"
#include "helpers/log.h"

namespace handler {

// A local clock time, to the second.
struct CronSchedule::Wall {
  int y, mo, d, h, mi, s;
};

namespace {

using Wall = CronSchedule::Wall;

// How far ahead Next looks before it gives up on an expression that never matches.
constexpr int kSearchYears = 5;

struct Bounds {
  int min, max;
  const char* const* names;  // three-letter names of min.. (or nullptr)
};

// A name's place in these tables is its value counted from the field's minimum, so the order of
// entries must not change: "mar" at index 2 becomes month 1 + 2 = 3, and "sun" at index 0 becomes
// day 0.
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 7, kDayNames};  // 7 is Sunday as well

// The result has at least one element, even for empty input, so callers may read element 0
// unchecked. Empty pieces are kept: "1,,2" gives three, and the empty one is refused later by
// parseNumber. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) {
      return out;
    }
    start = pos + 1;
  }
}

// Turns a name or a decimal number into `out` without checking it against `b.min` and `b.max`;
// parsePart does that once both ends of the range are known.
bool parseNumber(std::string_view text, const Bounds& b, int& out, std::string& error) {
  if (b.names != nullptr && text.size() == 3) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The address of the name table tells which field is being read, and with it how many names
    // may be compared.
    const int count = b.names == kMonthNames ? 12 : 7;
    for (int i = 0; i < count; ++i) {
      if (lower == b.names[i]) {
        out = b.min + i;
        return true;
      }
    }
  }
  // Three characters that are no name also end up here, so "123" is parsed as a number and refused
  // later by the range check, while "abc" fails at once.
  int v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end pointer must be compared as
  // well, or "5x" would pass as 5. Numbers too large for an int are reported through `ec`.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    error = "failed to parse int from " + std::string(text);
    return false;
  }
  out = v;
  return true;
}

// One comma-separated part of a field: "*", "?", "a", "a-b", each with an optional "/step".
template <size_t N>
bool parsePart(std::string_view part, const Bounds& b, std::bitset<N>& bits, std::string& error) {
  const auto slash = split(part, '/');
  if (slash.size() > 2) {
    error = "too many slashes: " + std::string(part);
    return false;
  }
  const std::string_view range = slash[0];
  int lo = 0, hi = 0, step = 1;
  if (range == "*" || range == "?") {
    lo = b.min;
    // Days of the week stop at 6 here, because 7 would only name Sunday a second time.
    hi = b.max == 7 ? 6 : b.max;
  } else {
    const auto dash = split(range, '-');
    if (dash.size() > 2) {
      error = "too many hyphens: " + std::string(part);
      return false;
    }
    if (!parseNumber(dash[0], b, lo, error)) {
      return false;
    }
    // A lone number is a range of one value unless a second end or a step widens it below.
    hi = lo;
    if (dash.size() == 2) {
      if (!parseNumber(dash[1], b, hi, error)) {
        return false;
      }
    } else if (slash.size() == 2) {
      // Ending at 6 matters for week days: "1/2" gives 1, 3 and 5, whereas going on to 7 would add
      // Sunday.
      hi = b.max == 7 ? 6 : b.max;  // "a/n" means from a to the end of the field
    }
  }
  if (slash.size() == 2) {
    // Bounds without a name table make names invalid as a step. Their zero limits are not
    // consulted, since parseNumber leaves range checks to its caller.
    if (!parseNumber(slash[1], Bounds{0, 0, nullptr}, step, error)) {
      return false;
    }
    // A step of zero would keep the loop below from ever ending. Negative steps do get this far,
    // because the hyphen split is applied only to the text before the slash.
    if (step <= 0) {
      error = "step of range should be a positive number: " + std::string(part);
      return false;
    }
  }
  if (lo < b.min) {
    error = "beginning of range (" + std::to_string(lo) + ") below minimum (" + std::to_string(b.min) +
            "): " + std::string(part);
    return false;
  }
  if (hi > b.max) {
    error =
        "end of range (" + std::to_string(hi) + ") above maximum (" + std::to_string(b.max) + "): " + std::string(part);
    return false;
  }
  if (lo > hi) {
    error = "beginning of range (" + std::to_string(lo) + ") beyond end of range (" + std::to_string(hi) +
            "): " + std::string(part);
    return false;
  }
  for (int v = lo; v <= hi; v += step) {
    bits.set(b.max == 7 ? v % 7 : v);  // day 7 is Sunday
  }
  return true;
}

template <size_t N>
bool parseField(std::string_view field, const Bounds& b, std::bitset<N>& bits, std::string& error) {
  // The parts of a list add their bits to the same set, so overlaps are harmless. After a failure
  // the set may be partly filled; Parse then discards the whole schedule.
  for (const auto part : split(field, ',')) {
    if (!parsePart(part, b, bits, error)) {
      return false;
    }
  }
  return true;
}

// ---- civil calendar (proleptic Gregorian), independent of the time zone ----

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int weekday(int y, int m, int d) {
  const int64_t days = daysFromCivil(y, m, d);  // 1970-01-01 was a Thursday
  // The remainder is negative for dates before 1970, so 7 is added before the final modulo. Day 0
  // gives 4 (Thursday) and day -1 gives 3 (Wednesday).
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

// Seconds of a clock time counted as if every day had 86400 of them: orders clock times.
int64_t linear(const Wall& w) { return daysFromCivil(w.y, w.mo, w.d) * 86400 + w.h * 3600 + w.mi * 60 + w.s; }

Wall wallOf(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return Wall{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The instants whose local clock shows `w`, earliest first: one, two when the clocks went back over it, none
// when the clocks jumped over it.
std::vector<time_t> instantsOf(const Wall& w, std::vector<time_t>* guesses) {
  std::vector<time_t> out;
  // Asking for standard time, for summer time and for the system's own choice brings out both
  // instants of a repeated hour. The tm is rebuilt for each try because mktime normalizes the one
  // it is given.
  for (const int isdst : {-1, 0, 1}) {
    std::tm tm{};
    tm.tm_year = w.y - 1900;
    tm.tm_mon = w.mo - 1;
    tm.tm_mday = w.d;
    tm.tm_hour = w.h;
    tm.tm_min = w.mi;
    tm.tm_sec = w.s;
    tm.tm_isdst = isdst;
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
      continue;
    }
    // Guesses are kept even when their clock time turns out to differ: for a skipped time they are
    // all there is, and gapEnd uses them to know where to search.
    if (guesses != nullptr) {
      guesses->push_back(t);
    }
    // mktime shifts a time whose daylight flag doesn't fit or that doesn't exist, so only a result
    // that converts back to the same clock time counts.
    if (linear(wallOf(t)) == linear(w)) {
      out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  // Outside a repeated hour several tries usually give the same instant, which must be listed
  // once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The moment the clocks jumped over `w`: the first instant whose clock time is later than it.
std::optional<time_t> gapEnd(const Wall& w, const std::vector<time_t>& guesses) {
  if (guesses.empty()) {
    return std::nullopt;
  }
  const int64_t target = linear(w);
  time_t lo = *std::min_element(guesses.begin(), guesses.end()) - 2 * 86400;
  time_t hi = *std::max_element(guesses.begin(), guesses.end()) + 2 * 86400;
  // The binary search needs the target strictly between the two ends; without that bracket there
  // is no answer to narrow down.
  if (linear(wallOf(lo)) >= target || linear(wallOf(hi)) <= target) {
    return std::nullopt;
  }
  while (hi - lo > 1) {  // invariant: clock(lo) <= target < clock(hi)
    const time_t mid = lo + (hi - lo) / 2;
    if (linear(wallOf(mid)) > target) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // The ends are now one second apart, so `hi` is the first second after the jump. If the clocks
  // go from 02:00 to 03:00 and `w` is 02:30, this is the instant that shows 03:00.
  return hi;
}

}  // namespace

std::optional<CronSchedule> CronSchedule::Parse(std::string_view expr, bool withSeconds, std::string& error) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && std::isspace(static_cast<unsigned char>(expr[i]))) {
      ++i;
    }
    const size_t start = i;
    while (i < expr.size() && !std::isspace(static_cast<unsigned char>(expr[i]))) {
      ++i;
    }
    if (i > start) {
      fields.push_back(expr.substr(start, i - start));
    }
  }
  const size_t want = withSeconds ? 6 : 5;
  if (fields.size() != want) {
    std::string shown;
    for (const auto f : fields) {
      // Joined with single spaces, so the message shows the fields as they were split, not the
      // original spacing.
      shown += (shown.empty() ? "" : " ") + std::string(f);
    }
    error = "expected exactly " + std::to_string(want) + " fields, found " + std::to_string(fields.size()) + ": [" +
            shown + "]";
    return std::nullopt;
  }
  CronSchedule s;
  size_t f = 0;
  if (withSeconds) {
    if (!parseField(fields[f++], kSeconds, s.sec_, error)) {
      return std::nullopt;
    }
  } else {
    // Five-field expressions fire at second 0 of a matching minute.
    s.sec_.set(0);
  }
  const auto star = [](std::string_view field) { return field == "*" || field == "?"; };
  if (!parseField(fields[f++], kMinutes, s.min_, error) || !parseField(fields[f++], kHours, s.hour_, error)) {
    return std::nullopt;
  }
  // The flag must be read before the next line moves `f` past this field.
  s.domStar_ = star(fields[f]);
  if (!parseField(fields[f++], kDom, s.dom_, error) || !parseField(fields[f++], kMonths, s.month_, error)) {
    return std::nullopt;
  }
  s.dowStar_ = star(fields[f]);
  if (!parseField(fields[f++], kDow, s.dow_, error)) {
    return std::nullopt;
  }
  return s;
}

bool CronSchedule::dayMatches(int year, int month, int day) const {
  const bool domOk = dom_.test(day);
  const bool dowOk = dow_.test(weekday(year, month, day));
  if (domStar_ || dowStar_) {
    // An unrestricted field has all its bits set, so requiring both leaves the decision to the
    // other one.
    return domOk && dowOk;
  }
  return domOk || dowOk;
}

// Tests the clock time alone and knows nothing of clock changes: the instant Next returns for a
// skipped 02:30 shows 03:00 and may not match here.
bool CronSchedule::Matches(helpers::TimePoint t) const {
  const Wall w = wallOf(helpers::SysClock::to_time_t(t));
  return month_.test(w.mo) && dayMatches(w.y, w.mo, w.d) && hour_.test(w.h) && min_.test(w.mi) && sec_.test(w.s);
}

// The first matching clock time after `from`, field by field from the largest.
std::optional<CronSchedule::Wall> CronSchedule::nextWall(const Wall& from) const {
  Wall w = from;
  // The search covers the rest of the current year and five full calendar years after it, which
  // also bounds the loop for dates that never come.
  const int lastYear = from.y + kSearchYears;
  // One second on, carried through the fields.
  if (++w.s == 60) {
    w.s = 0;
    if (++w.mi == 60) {
      w.mi = 0;
      if (++w.h == 24) {
        w.h = 0;
        if (++w.d > daysInMonth(w.y, w.mo)) {
          w.d = 1;
          if (++w.mo == 13) {
            w.mo = 1;
            ++w.y;
          }
        }
      }
    }
  }
  const auto nextMonth = [&] {
    w.d = 1, w.h = 0, w.mi = 0, w.s = 0;
    if (++w.mo == 13) {
      w.mo = 1;
      ++w.y;
    }
  };
  const auto nextDay = [&] {
    w.h = 0, w.mi = 0, w.s = 0;
    if (++w.d > daysInMonth(w.y, w.mo)) {
      nextMonth();
    }
  };
  // The largest field that fails is moved on and all smaller ones go back to their start, so no
  // match is jumped over. Each change restarts the checks at the month, because a carry can reach
  // a day or month that is not allowed. For "30 9 * * *" from 10:00:00, the hours run out, the
  // next day starts at 00:00:00, the hour climbs to 9 and the minute to 30.
  while (w.y <= lastYear) {
    if (!month_.test(w.mo)) {
      nextMonth();
      continue;
    }
    if (!dayMatches(w.y, w.mo, w.d)) {
      nextDay();
      continue;
    }
    if (!hour_.test(w.h)) {
      w.mi = 0, w.s = 0;
      if (++w.h == 24) {
        nextDay();
      }
      continue;
    }
    if (!min_.test(w.mi)) {
      w.s = 0;
      if (++w.mi == 60) {
        w.mi = 0;
        if (++w.h == 24) {
          nextDay();
        }
      }
      continue;
    }
    if (!sec_.test(w.s)) {
      if (++w.s == 60) {
        w.s = 0;
        if (++w.mi == 60) {
          w.mi = 0;
          if (++w.h == 24) {
            nextDay();
          }
        }
      }
      continue;
    }
    return w;
  }
  return std::nullopt;
}

std::optional<helpers::TimePoint> CronSchedule::Next(helpers::TimePoint after) const {
  auto a = helpers::SysClock::to_time_t(after);
  if (helpers::SysClock::from_time_t(a) > after) {
    --a;  // to_time_t may round; we want the whole second at or before `after`
  }
  Wall w = wallOf(a);
  // A few rounds at most: a candidate can only be passed over when `after` lies in a repeated hour.
  for (int round = 0; round < 100000; ++round) {
    const auto candidate = nextWall(w);
    if (!candidate) {
      return std::nullopt;
    }
    std::vector<time_t> guesses;
    const auto instants = instantsOf(*candidate, &guesses);
    for (const time_t t : instants) {
      if (t > a) {
        return helpers::SysClock::from_time_t(t);
      }
    }
    // No instant shows this clock time, so it is moved to the end of the gap. With a jump from
    // 02:00 to 03:00, both 02:15 and 02:45 become 03:00, and the following search starts from
    // clock time 03:00, so they share one run.
    if (instants.empty()) {
      const auto end = gapEnd(*candidate, guesses);
      if (end && *end > a) {
        return helpers::SysClock::from_time_t(*end);
      }
    }
    // Going on from the candidate guarantees progress, as nextWall returns only later clock times.
    w = *candidate;
  }
  return std::nullopt;
}

// ---- the scheduler ----

struct Cron::Entry {
  // Schedule and job are set before the entry is shared and not changed afterwards, so they are
  // read without the lock.
  CronSchedule schedule;
  Job job;
  helpers::Timer::JobId timerJob = 0;  // guarded by Cron::mu_; 0 while the job is stopped
  bool catchingUp = false;             // used by the timer thread only
};

// The timer is kept by reference and still used by the destructor, so a timer passed in must
// outlive this object.
Cron::Cron(bool withSeconds, helpers::Timer* timer)
    : withSeconds_(withSeconds), timer_(timer != nullptr ? *timer : helpers::SharedTimer()) {}

Cron::~Cron() { Stop(); }

// Called with mu_ held.
void Cron::startEntry(const std::shared_ptr<Entry>& e) {
  if (e->timerJob != 0) {
    return;
  }
  const auto first = e->schedule.Next(helpers::Now());
  if (!first) {
    // The entry stays registered with timerJob 0, and a later Start tries it again.
    return;  // never fires
  }
  e->catchingUp = false;
  // The callback holds its own reference to the entry, so job and schedule stay alive if Remove
  // erases it from the map during a run.
  e->timerJob = timer_.Add(*first, [e](helpers::TimePoint firedAt) -> std::optional<helpers::TimePoint> {
    helpers::RecoverFromPanic([&] { e->job(firedAt); });
    // Read after the job has returned, so the time the run took counts as overrun. The next fire
    // time is worked out from the scheduled one, so delays do not add up.
    const auto now = helpers::Now();
    auto next = e->schedule.Next(firedAt);
    // A run that overran its next fire time gets one catch-up run at once; the rest of what it missed is skipped.
    if (next && *next <= now && e->catchingUp) {
      // For a job due every minute whose 12:00 run ends at 12:03:20, the 12:01 run follows at once
      // as the catch-up. When that ends, 12:02 is also past, so the schedule resumes after the
      // present moment, at 12:04.
      next = e->schedule.Next(now);
    }
    e->catchingUp = next && *next <= now;
    return next;
  });
}

Cron::EntryID Cron::AddFunc(std::string_view expr, Job job, std::string& error) {
  auto schedule = CronSchedule::Parse(expr, withSeconds_, error);
  if (!schedule) {
    return 0;
  }
  auto e = std::make_shared<Entry>();
  e->schedule = *schedule;
  e->job = std::move(job);
  std::lock_guard lock(mu_);
  const EntryID id = nextId_++;
  entries_[id] = e;
  if (running_) {
    startEntry(e);
  }
  return id;
}

Cron::EntryID Cron::AddFunc(std::string_view expr, std::function<void()> job, std::string& error) {
  // The explicit Job type selects the other overload; the fire time is dropped.
  return AddFunc(expr, Job([j = std::move(job)](helpers::TimePoint) { j(); }), error);
}

void Cron::Remove(EntryID id) {
  helpers::Timer::JobId job = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) {
      return;
    }
    job = it->second->timerJob;
    entries_.erase(it);
  }
  // Outside the lock: Cancel waits for a run in progress, which may itself call into this scheduler.
  if (job != 0) {
    timer_.Cancel(job);
  }
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (running_) {
    return;
  }
  running_ = true;
  for (auto& [id, e] : entries_) {
    startEntry(e);
  }
}

bool Cron::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void Cron::Stop() {
  std::vector<helpers::Timer::JobId> jobs;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // The ids are collected and zeroed under the lock, so a later Start can schedule the entries
    // again. Cancelling waits until the lock is released, since a running job may need it.
    for (auto& [id, e] : entries_) {
      if (e->timerJob != 0) {
        jobs.push_back(e->timerJob);
        e->timerJob = 0;
      }
    }
  }
  for (const auto job : jobs) {
    timer_.Cancel(job);
  }
}

size_t Cron::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool Cron::Has(EntryID id) {
  std::lock_guard lock(mu_);
  return entries_.count(id) != 0;
}

std::optional<helpers::TimePoint> Cron::NextRun(EntryID id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) {
      return std::nullopt;
    }
    e = it->second;
  }
  // Computed outside the lock, with the shared pointer keeping the entry alive if it is removed
  // meanwhile. The answer comes from the schedule alone, so a stopped scheduler reports a time
  // too.
  return e->schedule.Next(helpers::Now());
}

}  // namespace handler
