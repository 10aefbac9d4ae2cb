// The site page's charts: the UPS log read as a stream, the points grouped by five minutes, the SVG drawn.
#include "app/site_charts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "handler/log_files.h"
#include "helpers/fd.h"
#include "models/site_record.h"
#include "pack_nvr/xml_decode.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- reading the log ----

// Picks the chart values out of a JSON array of UPS records without building the document.
class UpsLogSax : public nlohmann::json_sax<Json> {
 public:
  // Feeds on parser events, so a long log is never held as a document. Samples go straight into
  // `out`, which must outlive the parse; those appended before a parse error stay there.
  UpsLogSax(helpers::TimePoint from, helpers::TimePoint to, std::vector<UpsSample>& out)
      : from_(from), to_(to), out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  // Numbers inside the stream may arrive as text, so "231.5" takes the same way as 231.5. Text
  // directly in a record counts only under "dt"; if that does not parse, hasTime_ stays false and
  // end_object drops the record.
  bool string(string_t& v) override {
    if (depth_ == 2 && key_ == "dt") {
      if (auto t = ParseRfc3339(v)) {
        current_.at = *t;
        hasTime_ = true;
      }
    } else if (inStream()) {
      if (auto n = parse(v)) {
        number(*n);
      }
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Decided before depth_ grows, because key_ still names the member of the enclosing record
    // that this object is the value of.
    stream_ = depth_ == 2 && key_ == "stream";
    ++depth_;
    // A new record begins: values and time of the one before must not carry over into fields this
    // one lacks.
    if (depth_ == 2) {
      current_ = UpsSample{};
      hasTime_ = false;
    }
    key_.clear();
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    // depth_ is lowered last, so here it is still the level of the object being closed: 2 for a
    // record, 3 for its stream. Records outside the window or without a time are counted but not
    // kept.
    if (depth_ == 2) {
      ++records_;
    }
    if (depth_ == 2 && hasTime_ && current_.at >= from_ && current_.at <= to_) {
      out_.push_back(current_);
    }
    if (depth_ == 3) {
      stream_ = false;
    }
    --depth_;
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // False ends the parse and makes sax_parse return false without throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Whole records read, in the window or not.
  size_t records() const { return records_; }

 private:
  bool inStream() const { return depth_ == 3 && stream_; }
  // Takes the leading number and ignores what follows, so "27.3C" gives 27.3; text that does not
  // start with a number gives nothing. "inf" and "nan" do parse, and bucketed drops them later.
  static std::optional<double> parse(const std::string& s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr != s.data() ? std::optional<double>(v) : std::nullopt;
  }
  // The common end of the numeric events and of numeric text. The mains flag sits in the record
  // itself, the three readings one level down in its stream; other values are passed over, and
  // true keeps the parse going.
  bool number(double v) {
    if (depth_ == 2 && key_ == "util_fail") {
      current_.mainsFail = v != 0;
    } else if (inStream() && key_ == "bat_percent") {
      current_.battery = v;
    } else if (inStream() && key_ == "in_volt") {
      current_.input = v;
    } else if (inStream() && key_ == "temp") {
      current_.temperature = v;
    }
    return true;
  }

  helpers::TimePoint from_;
  helpers::TimePoint to_;
  std::vector<UpsSample>& out_;
  // Open arrays and objects: 1 inside the outer array, 2 inside a record, 3 inside a member of it.
  int depth_ = 0;
  bool stream_ = false;
  std::string key_;
  UpsSample current_;
  bool hasTime_ = false;
  // Lets ReadUpsLog tell a log whose records all lie outside the window from a text without a
  // single whole record.
  size_t records_ = 0;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01: y becomes 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For months after February the -3 wraps in unsigned arithmetic and the sum wraps back, so March
  // gives 0 and December 9.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// ---- drawing ----

constexpr double kLeft = 48;
constexpr double kRight = 14;
constexpr double kPanel = 150;   // height of one chart with its title and axis
constexpr double kPlotTop = 26;  // within a panel
constexpr double kPlotHeight = 92;
// Averaged points lie a multiple of five minutes apart, so the join gap below bridges two empty
// buckets (15 minutes) but not three (20 minutes).
constexpr auto kBucket = 5min;
// Points further apart than this are not joined: the line shows the gap.
constexpr auto kJoinGap = 16min;

std::string num(double v) { return fmt::format("{:.1f}", v); }

// The points averaged per five minutes, in time order.
std::vector<std::pair<helpers::TimePoint, double>> bucketed(
    const std::vector<std::pair<helpers::TimePoint, double>>& in) {
  // Keyed by bucket number, so the result is in time order whatever the order of the input.
  std::map<int64_t, std::pair<double, int>> sums;
  for (const auto& [t, v] : in) {
    // One infinity or NaN would spoil the mean of its bucket and the value axis of the chart.
    if (!std::isfinite(v)) {
      continue;
    }
    auto& s = sums[std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()) / kBucket];
    s.first += v;
    s.second += 1;
  }
  std::vector<std::pair<helpers::TimePoint, double>> out;
  out.reserve(sums.size());
  for (const auto& [bucket, s] : sums) {
    // A bucket exists only once a value was added, so the count is at least 1. kBucket / 2 is in
    // whole minutes, hence 2: readings at 10:06 and 10:09 become one point at 10:07.
    out.emplace_back(helpers::TimePoint(std::chrono::duration_cast<helpers::Duration>(kBucket * bucket + kBucket / 2)),
                     s.first / s.second);
  }
  return out;
}

// A value-axis step that reads well: 1, 2 or 5 times a power of ten.
double niceStep(double span) {
  // Aims at about three steps. A span of 100 gives raw 33.3 and p 10; 10 and 20 are too small, so
  // the step is 50. The span must be above zero, or the logarithm has no finite value; drawChart
  // widens a flat range first.
  const double raw = span / 3;
  const double p = std::pow(10, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) {
      return m * p;
    }
  }
  return 10 * p;
}

std::string axisLabel(double v, double step) { return step < 1 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v); }

// Appends one panel to the SVG, starting at height `top`. Later elements cover earlier ones, so
// the shading comes first, then the grid, and the data lines last. `to` must lie after `from`, as
// their distance is a divisor.
void drawChart(std::string& svg, const Chart& chart, double top, double width, const std::vector<TimeSpan>& shaded,
               helpers::TimePoint from, helpers::TimePoint to) {
  const double plotW = width - kLeft - kRight;
  const double y0 = top + kPlotTop;
  const auto span = std::chrono::duration<double>(to - from).count();
  const auto xOf = [&](helpers::TimePoint t) {
    // The clamp puts times outside the window on the edge of the plot instead of over the labels.
    return kLeft + plotW * std::clamp(std::chrono::duration<double>(t - from).count() / span, 0.0, 1.0);
  };

  std::vector<ChartLine> lines;
  double lo = INFINITY;
  double hi = -INFINITY;
  for (const auto& l : chart.lines) {
    ChartLine b{l.name, l.color, bucketed(l.points)};
    for (const auto& [t, v] : b.points) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    lines.push_back(std::move(b));
  }
  // Must be read before lo is replaced below: it is still infinite only if no line had a point.
  const bool empty = !std::isfinite(lo);
  // A fixed range holds even without readings; a chart with neither gets an axis from 0 to 1.
  if (chart.range) {
    lo = chart.range->first;
    hi = chart.range->second;
  } else if (empty) {
    lo = 0;
    hi = 1;
  }
  // Equal readings would make yOf divide by zero. A steady 230 is shown on an axis from 229 to
  // 231.
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  double step = niceStep(hi - lo);
  // Widens the range outward to whole steps, then picks the step again for the wider span.
  // Readings from 218 to 233 give step 5 and the range 215 to 235; the new step is 10, with
  // gridlines at 215, 225 and 235.
  if (!chart.range) {
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;
    step = niceStep(hi - lo);
  }
  // SVG counts y downward, hence the 1 minus: hi lands on the top edge of the plot, lo on the
  // bottom.
  const auto yOf = [&](double v) { return y0 + kPlotHeight * (1 - (v - lo) / (hi - lo)); };

  svg += fmt::format(R"(<text x="{}" y="{}" class="title">{}</text>)", kLeft, num(top + 16),
                     pack_nvr::XmlEscape(chart.title + " (" + chart.unit + ")"));
  // Legend for charts of several lines, right-aligned: a dash of each line's colour and its name.
  if (lines.size() > 1) {
    // Goes from the last line to the first while moving left, so the names read in the order of
    // the chart's lines.
    double x = width - kRight;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      svg += fmt::format(R"(<text x="{}" y="{}" class="legend" text-anchor="end" fill="{}">{}</text>)", num(x),
                         num(top + 16), pack_nvr::XmlEscape(it->color), pack_nvr::XmlEscape("\u2014 " + it->name));
      // The width of the text is only estimated, at 7.5 units per byte of the name plus 28 for
      // dash and spacing: "UPS" takes 50.5.
      x -= 28 + 7.5 * static_cast<double>(it->name.size());
    }
  }
  for (const auto& s : shaded) {
    const double a = xOf(s.from);
    // A failure seen in a single last sample has no length; the minimum width keeps it visible.
    const double b = std::max(xOf(s.to), a + 1.5);
    svg +=
        fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" class="mains"><title>mains failure</title></rect>)",
                    num(a), num(y0), num(b - a), num(kPlotHeight));
  }
  // Value axis: gridlines and labels.
  for (double v = lo; v <= hi + step / 2; v += step) {
    // The half step in the loop's bound keeps the top gridline when rounding in the repeated sum
    // carries v slightly past hi.
    const double y = yOf(v);
    svg += fmt::format(R"(<line x1="{}" x2="{}" y1="{}" y2="{}" class="grid"/>)", kLeft, num(width - kRight), num(y),
                       num(y));
    svg += fmt::format(R"(<text x="{}" y="{}" class="axis" text-anchor="end">{}</text>)", kLeft - 4, num(y + 4),
                       pack_nvr::XmlEscape(axisLabel(v, step)));
  }
  // Time axis: every six hours of local time, and the frame.
  const std::time_t fromSecs = helpers::SysClock::to_time_t(from);
  std::tm tm{};
  ::localtime_r(&fromSecs, &tm);
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The next multiple of six hours after `from`: 14:20 gives 18, and 19:10 gives 24, which mktime
  // turns into midnight of the next day.
  tm.tm_hour = (tm.tm_hour / 6 + 1) * 6;
  // Leaves it to mktime to find out whether summer time applies at each mark, since the clocks may
  // change within the window.
  tm.tm_isdst = -1;
  for (int i = 0; i < 5; ++i) {
    // A fresh copy each time, because mktime rewrites its argument. Stepping the local hour rather
    // than adding six hours of elapsed time keeps the marks at 00, 06, 12 and 18 across a clock
    // change.
    std::tm probe = tm;
    probe.tm_hour += 6 * i;
    const helpers::TimePoint t = helpers::SysClock::from_time_t(std::mktime(&probe));
    const double x = xOf(t);
    if (t <= from || t >= to || x > width - kRight - 40) {
      continue;  // outside, or where its label would run into "now"
    }
    char label[8];
    std::strftime(label, sizeof label, "%H:%M", &probe);
    svg += fmt::format(R"(<line x1="{}" x2="{}" y1="{}" y2="{}" class="grid"/>)", num(x), num(x), num(y0),
                       num(y0 + kPlotHeight));
    svg += fmt::format(R"(<text x="{}" y="{}" class="axis" text-anchor="middle">{}</text>)", num(x),
                       num(y0 + kPlotHeight + 15), label);
  }
  svg += fmt::format(R"(<text x="{}" y="{}" class="axis" text-anchor="end">now</text>)", num(width - kRight),
                     num(y0 + kPlotHeight + 15));
  svg += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" class="frame"/>)", kLeft, num(y0), num(plotW),
                     num(kPlotHeight));

  // Axes and frame are already drawn, so a chart without readings keeps its place and says why it
  // is blank.
  if (empty) {
    svg +=
        fmt::format(R"(<text x="{}" y="{}" class="empty" text-anchor="middle">no readings in the last 24 hours</text>)",
                    num(kLeft + plotW / 2), num(y0 + kPlotHeight / 2 + 4));
    return;
  }
  for (const auto& l : lines) {
    std::string path;
    helpers::TimePoint last{};
    for (const auto& [t, v] : l.points) {
      // "M" starts a new stretch at the first point and after a gap; "L" draws on from the
      // previous point.
      const bool join = !path.empty() && t - last <= kJoinGap;
      // With a fixed range a reading can lie outside it; 104 on a 0 to 100 axis is drawn on the
      // top edge.
      path += fmt::format("{}{} {} ", join ? "L" : "M", num(xOf(t)), num(yOf(std::clamp(v, lo, hi))));
      last = t;
    }
    svg += fmt::format(R"(<path d="{}" class="line" stroke="{}"><title>{}</title></path>)", path,
                       pack_nvr::XmlEscape(l.color), pack_nvr::XmlEscape(l.name));
    // A lone point (no neighbour to join) would not show as a line.
    for (size_t i = 0; i < l.points.size(); ++i) {
      // Uses the same gap as the path above, so a dot appears exactly where a point begins a
      // stretch that nothing continues.
      const bool before = i > 0 && l.points[i].first - l.points[i - 1].first <= kJoinGap;
      const bool after = i + 1 < l.points.size() && l.points[i + 1].first - l.points[i].first <= kJoinGap;
      if (!before && !after) {
        svg += fmt::format(R"(<circle cx="{}" cy="{}" r="2" fill="{}"/>)", num(xOf(l.points[i].first)),
                           num(yOf(std::clamp(l.points[i].second, lo, hi))), pack_nvr::XmlEscape(l.color));
      }
    }
  }
}

}  // namespace

// Reads fields at fixed positions and demands a zone; anything left over after it makes the whole
// text invalid.
std::optional<helpers::TimePoint> ParseRfc3339(std::string_view s) {
  const auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) {
      return false;
    }
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        return false;
      }
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length is checked before any single character is indexed: 20 is the shortest form, with
  // "Z" and no fraction. A leap second is accepted and counts as the start of the next minute, so
  // 23:59:60 equals 00:00:00 of the next day.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000 ns. From the tenth digit on
      // the scale is 0, so extra digits are read past without effect.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    // Minutes east of UTC, subtracted below: 12:00+07:00 becomes 05:00 UTC.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  const int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset * 60;
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2261): a time outside, such as the zero time of a
  // record that never had one ("0001-01-01T00:00:00Z"), is no point on the charts.
  constexpr int64_t kLimit = std::numeric_limits<helpers::Duration::rep>::max() / 1000000000 - 1;
  // The limit is one second short of the clock's range, which leaves room for the fraction added
  // afterwards.
  if (secs < -kLimit || secs > kLimit) {
    return std::nullopt;
  }
  return helpers::TimePoint(
      std::chrono::duration_cast<helpers::Duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Reads at most the last maxBytes of the log and returns the samples from `from` to `to`, both
// included. An empty `problem` means the log was readable, even if no sample fell into the window.
UpsLogRead ReadUpsLog(const std::string& path, helpers::TimePoint from, helpers::TimePoint to, size_t maxBytes) {
  UpsLogRead out;
  helpers::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // RenderSiteCharts compares with the text "no log yet", so the two must stay the same.
    out.problem = errno == ENOENT ? "no log yet" : std::string("cannot read the log: ") + std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.problem = std::string("cannot read the log: ") + std::strerror(errno);
    return out;
  }
  const auto size = static_cast<size_t>(st.st_size);
  const size_t want = std::min(size, maxBytes);
  std::string text(want, '\0');
  size_t got = 0;
  // pread may deliver less than asked for, hence the loop. The offset aims at the last `want`
  // bytes of the size taken above, so records appended meanwhile do not shift it. An error or
  // early end leaves a shorter text.
  while (got < want) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (want == size) {
    UpsLogSax sax(from, to, out.samples);
    // A record being appended while the file is read ends the text early: what came before it still counts.
    Json::sax_parse(text, &sax);
    return out;
  }
  // The end of a long log: start at a record boundary within it. A boundary that turns out to lie inside a text
  // gives no record at all; the next one is tried.
  size_t boundary = 0;
  for (int tries = 0; tries < 64; ++tries) {
    boundary = text.find("},{", boundary);
    if (boundary == std::string::npos) {
      break;
    }
    // Steps over "}," to the brace that opens the next record. The added "[" stands in for the
    // cut-off start of the array, whose closing bracket is the log's own.
    boundary += 2;
    std::string rest = "[" + text.substr(boundary);
    UpsLogSax sax(from, to, out.samples);
    // One whole record is enough to accept the boundary, even if the parse broke off later or the
    // record lies outside the window. A retry therefore starts with no samples in `out`, and
    // nothing is entered twice.
    if (Json::sax_parse(rest, &sax) || !out.samples.empty() || sax.records() > 0) {
      return out;
    }
  }
  out.problem = "the log's end holds no whole record";
  return out;
}

// Expects the samples in time order. A span runs from the first failing sample to the first one
// with mains back: failing at 10:00 and 10:05, good at 10:10, gives 10:00 to 10:10. A failure
// still going on ends at the last sample.
std::vector<TimeSpan> MainsFailures(const std::vector<UpsSample>& samples) {
  std::vector<TimeSpan> spans;
  bool open = false;
  for (const auto& s : samples) {
    if (s.mainsFail && !open) {
      spans.push_back(TimeSpan{s.at, s.at});
      open = true;
    } else if (open) {
      spans.back().to = s.at;
      open = s.mainsFail;
    }
  }
  return spans;
}

std::string RenderCharts(const std::vector<Chart>& charts, const std::vector<TimeSpan>& shaded, helpers::TimePoint from,
                         helpers::TimePoint to, const std::vector<std::string>& notes, int width) {
  const double w = std::clamp(width, kMinChartWidth, kMaxChartWidth);
  // One row of 18 per note and one for the shading's key: four charts and two notes make 600 + 54
  // = 654.
  const double height = kPanel * static_cast<double>(charts.size()) + 18 * static_cast<double>(notes.size() + 1);
  // Doubled braces in the style rules are fmt's escape for a single one.
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {} {}" width="{}" height="{}" role="img">)"
      R"(<title>Site readings of the last 24 hours</title>)"
      R"(<style>text{{font:12px sans-serif;fill:#212529}}.title{{font-weight:bold;font-size:13px}})"
      R"(.axis{{fill:#6c757d;font-size:11px}}.legend{{font-size:12px}}.grid{{stroke:#dee2e6;stroke-width:1}})"
      R"(.frame{{fill:none;stroke:#adb5bd}}.line{{fill:none;stroke-width:1.8;stroke-linejoin:round}})"
      R"(.mains{{fill:#f8d7da}}.empty{{fill:#6c757d;font-style:italic}}</style>)",
      num(w), num(height), num(w), num(height));
  svg += fmt::format(R"(<rect width="{}" height="{}" fill="#ffffff"/>)", num(w), num(height));
  for (size_t i = 0; i < charts.size(); ++i) {
    drawChart(svg, charts[i], kPanel * static_cast<double>(i), w, shaded, from, to);
  }
  double y = kPanel * static_cast<double>(charts.size()) + 10;
  svg += fmt::format(R"(<rect x="{}" y="{}" width="12" height="10" class="mains"/>)", kLeft, num(y - 9));
  svg += fmt::format(R"(<text x="{}" y="{}" class="axis">mains failure</text>)", kLeft + 16, num(y));
  for (const auto& note : notes) {
    y += 18;
    // Escaped because a note can carry system error text.
    svg += fmt::format(R"(<text x="{}" y="{}" class="axis">{}</text>)", kLeft, num(y), pack_nvr::XmlEscape(note));
  }
  svg += "</svg>";
  return svg;
}

std::string RenderSiteCharts(helpers::TimePoint now, int width) {
  const helpers::TimePoint from = now - 24h;
  const UpsLogRead log = ReadUpsLog(handler::kUpsLogPath, from, now);
  ChartLine battery{"battery", "#198754", {}};
  ChartLine input{"input", "#0d6efd", {}};
  ChartLine upsTemp{"UPS", "#fd7e14", {}};
  for (const auto& s : log.samples) {
    // A reading missing from a record adds no point, so it shows as a gap and not as zero.
    if (s.battery) {
      battery.points.emplace_back(s.at, *s.battery);
    }
    if (s.input) {
      input.points.emplace_back(s.at, *s.input);
    }
    if (s.temperature) {
      upsTemp.points.emplace_back(s.at, *s.temperature);
    }
  }
  const auto history = [&](int slot, const char* name, const char* color) {
    ChartLine l{name, color, {}};
    for (const auto& s : models::Site().SensorHistory(slot, from)) {
      l.points.emplace_back(s.at, s.value);
    }
    return l;
  };
  std::vector<Chart> charts;
  charts.push_back(Chart{"Battery", "%", {battery}, std::make_pair(0.0, 100.0)});
  charts.push_back(Chart{"Input voltage", "V", {input}, std::nullopt});
  // The degree sign is split from the "C" because a hex escape takes in all hex digits that
  // follow, and C is one.
  charts.push_back(Chart{"Temperature",
                         "\xC2\xB0"
                         "C",
                         {history(0, "room", "#dc3545"), upsTemp},
                         std::nullopt});
  charts.push_back(Chart{"Humidity", "%", {history(1, "room", "#6f42c1")}, std::nullopt});
  std::vector<std::string> notes = {"UPS: from the UPS log, kept since it last went to the backend (23:58).",
                                    "Room: since the agent started."};
  // A log that does not exist yet is no fault worth a note; the charts already say that there are
  // no readings.
  if (!log.problem.empty() && log.problem != "no log yet") {
    notes.push_back("UPS log: " + log.problem + ".");
  }
  return RenderCharts(charts, MainsFailures(log.samples), from, now, notes, width);
}

}  // namespace app
