// Date texts as commands, settings, schedules and the recorder's playback URLs carry them.
#include "helpers/date_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using helpers::DateFault;
using helpers::DateLayout;
using helpers::DateText;
using helpers::ReadDateText;

// Feeds ReadDateText a table of texts, each with the layout it is read in and the one fault
// expected, then checks the fields of one good Compact text. The rows separate a wrong shape from
// a right shape holding an impossible month, day or time of day.
TEST(DateTextTest, ReadsEitherLayoutStrictlyAgainstTheCalendar) {
  struct Case {
    std::string text;
    DateLayout layout;
    DateFault fault;
  };
  // The leap years cover the century rule: 2000 divides by 400 and has a February 29, while 1900
  // divides by 100 only and gives a Day fault. Hours end at 23, and minutes and seconds at 59, so
  // a leap second written as 60 is refused.
  const std::vector<Case> cases = {
      {"2024-02-29 23:59:59", DateLayout::Plain, DateFault::None},
      {"20240229T235959Z", DateLayout::Compact, DateFault::None},
      {"2000-02-29 00:00:00", DateLayout::Plain, DateFault::None},
      {"1900-02-29 00:00:00", DateLayout::Plain, DateFault::Day},
      {"2023-02-29 00:00:00", DateLayout::Plain, DateFault::Day},
      {"2024-04-31 00:00:00", DateLayout::Plain, DateFault::Day},
      {"2024-04-00 00:00:00", DateLayout::Plain, DateFault::Day},
      {"2024-13-01 00:00:00", DateLayout::Plain, DateFault::Month},
      {"2024-00-01 00:00:00", DateLayout::Plain, DateFault::Month},
      {"2024-01-01 24:00:00", DateLayout::Plain, DateFault::TimeOfDay},
      {"2024-01-01 23:60:00", DateLayout::Plain, DateFault::TimeOfDay},
      {"2024-01-01 23:00:60", DateLayout::Plain, DateFault::TimeOfDay},
      {"20241301T000000Z", DateLayout::Compact, DateFault::Month},
      // The shape: length, separators, digits only (no sign, no blank), the other layout.
      {"2024-01-01 8:00:00", DateLayout::Plain, DateFault::Shape},
      {"2024-01-01T08:00:00", DateLayout::Plain, DateFault::Shape},
      {"2024-01-01 08:00:0x", DateLayout::Plain, DateFault::Shape},
      {"2024-+1-01 08:00:00", DateLayout::Plain, DateFault::Shape},
      {"2024-01-01 08:00:00 ", DateLayout::Plain, DateFault::Shape},
      {"20240101T080000", DateLayout::Compact, DateFault::Shape},
      {"20240101 080000Z", DateLayout::Compact, DateFault::Shape},
      {"2024-01-01 08:00:00", DateLayout::Compact, DateFault::Shape},
      {"", DateLayout::Plain, DateFault::Shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh value for each row keeps one result from carrying over into the next.
    DateText d;
    EXPECT_EQ(ReadDateText(c.text, c.layout, d), c.fault);
  }
  DateText d;
  // Month, day, hour, minute and second are all different here (5, 1, 8, 30, 7), so two swapped
  // fields would show.
  ASSERT_EQ(ReadDateText("20240501T083007Z", DateLayout::Compact, d), DateFault::None);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 5);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.hour, 8);
  EXPECT_EQ(d.minute, 30);
  EXPECT_EQ(d.second, 7);
}

}  // namespace
