// Date and time of day as texts carry them ("2024-05-01 08:30:00" in commands, settings and schedules,
// "20240501T083000Z" in the ISAPI recorder's playback URLs): read strictly, every field checked against the
// calendar. Pure functions, any thread.
#pragma once

#include <string_view>

#include "helpers/clock.h"

namespace helpers {

struct DateText {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// How the text is laid out: "YYYY-MM-DD HH:MM:SS", or "YYYYMMDDTHHMMSSZ".
enum class DateLayout { Plain, Compact };

// What is wrong with a text; each reader words it for its own callers (a table by the value, in this order).
enum class DateFault { None, Shape, Month, Day, TimeOfDay };

// Reads `text`: exactly the layout (digits where it has digits, its other characters as they stand), then a month
// 1-12, a day that month has (leap years counted), a time of day within 23:59:59. `out` holds the fields once the
// shape is right.
DateFault ReadDateText(std::string_view text, DateLayout layout, DateText& out);

// The fields as local time (daylight saving as the zone has it then).
TimePoint LocalTimeOf(const DateText& d);

}  // namespace helpers
