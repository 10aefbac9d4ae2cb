/*
 * Turns a fixed-layout date text into checked calendar fields, and such fields into a time point.
 * Reading compares the text with a shape string character by character, gathering digits into
 * fields, and checks ranges only once the whole shape has matched. The conversion does no checks
 * of its own, so fields should first have passed the reader with DateFault::None.
 */
#include "helpers/date_text.h"

#include <chrono>
#include <ctime>

namespace helpers {

DateFault ReadDateText(std::string_view text, DateLayout layout, DateText& out) {
  // 'd' stands for a digit; the fields follow in the order year, month, day, hour, minute, second.
  const std::string_view shape = layout == DateLayout::Plain ? "dddd-dd-dd dd:dd:dd" : "ddddddddTddddddZ";
  if (text.size() != shape.size()) {
    return DateFault::Shape;
  }
  int* const fields[] = {&out.year, &out.month, &out.day, &out.hour, &out.minute, &out.second};
  const int widths[] = {4, 2, 2, 2, 2, 2};
  size_t field = 0;
  int seen = 0;
  int value = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 'd') {
      if (text[i] != shape[i]) {
        return DateFault::Shape;
      }
      continue;
    }
    if (text[i] < '0' || text[i] > '9') {
      return DateFault::Shape;
    }
    value = value * 10 + (text[i] - '0');
    // For "2024", `value` runs 2, 20, 202, 2024; the fourth digit completes the year, and both
    // counters restart for the month.
    if (++seen == widths[field]) {
      *fields[field++] = value;
      seen = 0;
      value = 0;
    }
  }
  if (out.month < 1 || out.month > 12) {
    return DateFault::Month;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(out.year), std::chrono::month(unsigned(out.month)),
                                        std::chrono::day(unsigned(out.day))};
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 is a Day fault.
  if (!ymd.ok()) {
    return DateFault::Day;
  }
  if (out.hour > 23 || out.minute > 59 || out.second > 59) {
    return DateFault::TimeOfDay;
  }
  return DateFault::None;
}

TimePoint LocalTimeOf(const DateText& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  // A negative value makes mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm));
}

}  // namespace helpers
