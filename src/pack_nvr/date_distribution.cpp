// The day-distribution file, its lock and the month arithmetic (see date_distribution.h).
#include "pack_nvr/date_distribution.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/minify_json.h"

namespace pack_nvr {

std::recursive_timed_mutex& DayDistributionMutex() {
  static std::recursive_timed_mutex mu;
  return mu;
}

std::vector<std::pair<int, int>> DistributionMonths(helpers::TimePoint now) {
  const std::time_t t = helpers::SysClock::to_time_t(std::chrono::time_point_cast<helpers::SysClock::duration>(now));
  std::tm local{};
  localtime_r(&t, &local);
  std::vector<std::pair<int, int>> out;
  for (int back = 0; back < 3; ++back) {
    // Normalising a day past the month's end carries it into the next month, as the calendar arithmetic the
    // backend expects does.
    std::tm moved{};
    moved.tm_year = local.tm_year;
    moved.tm_mon = local.tm_mon - back;
    moved.tm_mday = local.tm_mday;
    moved.tm_hour = 12;  // away from any daylight-saving edge
    moved.tm_isdst = -1;
    std::mktime(&moved);
    out.emplace_back(moved.tm_year + 1900, moved.tm_mon + 1);
  }
  return out;
}

int DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) {
    return 0;
  }
  const std::chrono::year_month_day_last last{std::chrono::year(year) /
                                              std::chrono::month(static_cast<unsigned>(month)) / std::chrono::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

std::string EmptyDayDistributionFile() {
  const helpers::UniqueFd fd(::open(kDayDistributionFile, O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) {
    return errno == ENOENT ? "" : helpers::PathErrorText("open", kDayDistributionFile, errno);
  }
  return "";
}

}  // namespace pack_nvr
