// Cron expressions, five-field and six-field (seconds first), in a local time zone whose clocks change.
//
// What must hold besides "no crash": an expression is either refused with an error or parsed; the next fire time
// of a parsed expression lies after the time asked about, matches the expression (unless it is the moment the
// clocks jumped over a matching time), and no matching time is skipped before it; the fire time after that lies
// later again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "handler/cron.h"
#include "helpers/clock.h"

namespace {

using helpers::TimePoint;
using std::chrono::seconds;

long offsetAt(TimePoint t) {
  const std::time_t tt = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

std::string shown(const std::string& expr, TimePoint t) {
  return expr + " after " + std::to_string(helpers::SysClock::to_time_t(t));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool withSeconds = (in.Byte() & 1) != 0;
  // A start between 2020 and about 2028, to the second.
  uint32_t offset = 0;
  for (int i = 0; i < 4; ++i) {
    offset = (offset << 8) | in.Byte();
  }
  const TimePoint start = TimePoint(seconds(1577836800)) + seconds(offset % (8u * 366 * 24 * 3600));
  const std::string expr(in.Rest());

  std::string error;
  const auto schedule = handler::CronSchedule::Parse(expr, withSeconds, error);
  if (!schedule) {
    FUZZ_CHECK(!error.empty(), expr);
    return 0;
  }
  const auto next = schedule->Next(start);
  if (!next) {
    return 0;  // nothing within five years (the 30th of February)
  }
  FUZZ_CHECK(*next > start, shown(expr, start));
  FUZZ_CHECK(*next == std::chrono::time_point_cast<seconds>(*next), shown(expr, start));
  const bool jumped = offsetAt(*next) != offsetAt(*next - seconds(1));
  FUZZ_CHECK(schedule->Matches(*next) || jumped, shown(expr, start));

  // Nothing in between matches: checked second by second within an hour, minute by minute (five fields fire at
  // second 0) within two days, and only where no clock change lies in between (a repeated hour fires once).
  const auto gap = *next - start;
  if (offsetAt(start) == offsetAt(*next)) {
    const bool bySecond = gap <= std::chrono::hours(1);
    if (bySecond || (!withSeconds && gap <= std::chrono::hours(48))) {
      const auto step = bySecond ? seconds(1) : seconds(60);
      TimePoint t = bySecond ? start + seconds(1)
                             : std::chrono::time_point_cast<std::chrono::minutes>(start) + std::chrono::minutes(1);
      for (; t < *next; t += step) {
        FUZZ_CHECK(!schedule->Matches(t),
                   shown(expr, start) + " skips " + std::to_string(helpers::SysClock::to_time_t(t)));
      }
    }
  }
  const auto after = schedule->Next(*next);
  FUZZ_CHECK(!after || *after > *next, shown(expr, *next));
  return 0;
}
