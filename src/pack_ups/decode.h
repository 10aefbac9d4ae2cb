// Decoding of the UPS answers that the site microcontroller forwards: status ("Q1"), rating ("F") and identity
// ("I"). The decoders fill the UPS part of the status record, derive the alarm flags and the battery percentage,
// force a publication when a flag changed and report the UPS state to the backend.
//
// Threads: the decoders run on the serial dispatcher thread, one line at a time. Record fields are written under
// the status-model lock; the reports are made after the lock is released. The helpers are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/result.h"

namespace pack_ups {

// Outcome of a decoder: ok, or the error text.
using helpers::Result;

// Status answer, e.g. "(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001". A payload without the status pattern
// changes nothing and is a success.
Result SetUpsData(const std::string& payload);
// Rating answer, e.g. "#230.0 004 24.00 50.0".
Result SetUpsRated(const std::string& payload);
// Identity answer, e.g. "#ACME LINE-1000 V1.2".
Result SetUpsModel(const std::string& payload);

// Fills the status fields from the normalised status text (seven numbers and the status bits) and reports.
// Returns "" or "binary string length must be 8".
std::string FillUPSData_And_Check(const std::string& text);

// Battery percentage of a battery voltage text (95-entry table, then ranges); 0 for a text that is no number.
int GetBateraiPercentage(const std::string& voltage);

// The decimal integer at the start of the text, 0 when there is none.
int64_t toInt(std::string_view text);
// Every run of white space replaced by one blank, none at either end.
std::string replaceMultipleSpaces(std::string_view text);
// The text with every character outside `allowed` removed.
std::string removeUnidentifiedChars(std::string_view text, std::string_view allowed);

// The last computed battery percentage (starts at 100).
int LastBatteryPercentage();

}  // namespace pack_ups
