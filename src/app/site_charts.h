// The site page's charts of the last 24 hours: battery percentage, input voltage, temperature and humidity as small
// SVG line charts with a time axis, mains failures shaded.
//
// The UPS values come from the JSON log the agent already keeps (new_ups_log.json, read with a streaming parser and
// only from its last kChartLogBytes, so memory stays flat whatever its size); the room temperature and humidity,
// which no log holds, from the sensor history of the site record (one reading per five minutes since the agent
// started). The agent draws the SVG itself: a few polylines need no script library on the technician's phone, the
// image works offline, and the drawing is tested here like any other output. Nothing is drawn unless the page asks.
//
// Threads: pure functions and file reads; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace app {

// One UPS record of the log: its time and the values the charts draw.
struct UpsSample {
  helpers::TimePoint at{};
  std::optional<double> battery;      // "stream"."bat_percent"
  std::optional<double> input;        // "stream"."in_volt"
  std::optional<double> temperature;  // "stream"."temp"
  bool mainsFail = false;             // "util_fail"
};

struct UpsLogRead {
  std::vector<UpsSample> samples;  // in the order of the file
  std::string problem;             // why the file could not be read (whole); "" when it was
};

// Only the end of a JSON log this large is read (about five days of records).
inline constexpr size_t kChartLogBytes = 8 << 20;

// The records of the JSON log `path` whose time ("dt") lies in [from, to].
UpsLogRead ReadUpsLog(const std::string& path, helpers::TimePoint from, helpers::TimePoint to,
                      size_t maxBytes = kChartLogBytes);

// An RFC 3339 time as the logs write it ("2024-05-02T16:50:52.041736+07:00", "...Z").
std::optional<helpers::TimePoint> ParseRfc3339(std::string_view text);

struct ChartLine {
  std::string name;
  std::string color;
  std::vector<std::pair<helpers::TimePoint, double>> points;
};

struct Chart {
  std::string title;
  std::string unit;
  std::vector<ChartLine> lines;
  std::optional<std::pair<double, double>> range;  // a fixed value axis (battery 0-100 %)
};

struct TimeSpan {
  helpers::TimePoint from{};
  helpers::TimePoint to{};
};

// The spans in which the UPS reported a mains failure: from the first record that shows it to the first that no
// longer does (or the last record).
std::vector<TimeSpan> MainsFailures(const std::vector<UpsSample>& samples);

// The image's width in pixels: the page asks for the width it has, so that the text stays readable on a phone.
inline constexpr int kMinChartWidth = 320;
inline constexpr int kMaxChartWidth = 1200;
inline constexpr int kDefaultChartWidth = 640;

// The charts one under the other in one SVG image `width` wide (clamped), over [from, to], with the spans shaded and
// the notes below.
std::string RenderCharts(const std::vector<Chart>& charts, const std::vector<TimeSpan>& shaded, helpers::TimePoint from,
                         helpers::TimePoint to, const std::vector<std::string>& notes, int width = kDefaultChartWidth);

// The site page's four charts as of `now`, from the agent's working folder and the site record.
std::string RenderSiteCharts(helpers::TimePoint now, int width = kDefaultChartWidth);

}  // namespace app
