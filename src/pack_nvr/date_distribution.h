// What the day-distribution commands of the Hikvision and Huawei drivers share: the file
// "available_nvr_distribution_days.json", the one lock every writer of it holds from emptying it to the end of
// its upload, the three months a command asks for, and the days of a month.
//
// Threads: the lock is taken by whichever command thread runs a day-distribution command (the operator's and the
// daily request can run at the same time, on either family's driver); the other functions are pure.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace pack_nvr {

inline constexpr const char* kDayDistributionFile = "available_nvr_distribution_days.json";

// Held by a day-distribution run from emptying the file until its upload has finished, so two runs never mix their
// entries or upload each other's half-written file. Recursive and timed: a run under a time budget takes it
// first, within its budget, before the run's own steps take it again (frame.cpp).
std::recursive_timed_mutex& DayDistributionMutex();

// The (year, month) of the local date `now` moved back by 0, 1 and 2 calendar months, keeping the day of the month
// and carrying an overflow into the next month (one month back from 31 March 2023 is 3 March 2023).
std::vector<std::pair<int, int>> DistributionMonths(helpers::TimePoint now);

// Days of a month in the Gregorian calendar (0 for a month outside 1..12).
int DaysInMonth(int year, int month);

// Empties the file when it exists (a missing file stays missing). Returns "" or the error text.
std::string EmptyDayDistributionFile();

}  // namespace pack_nvr
