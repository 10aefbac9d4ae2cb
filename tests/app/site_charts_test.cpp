// The site page's charts: the UPS log as the agent writes it read back for the last 24 hours (also from the end of
// a long log and while a record is being appended), mains failures as spans, and the SVG drawn from them.
#include "app/site_charts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "handler/json_log.h"
#include "models/ups_model.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year_month_day;

const helpers::TimePoint kNow =
    sys_days{year_month_day{std::chrono::year{2024}, std::chrono::month{5}, std::chrono::day{2}}} + 12h;

TEST(SiteChartsTest, LogTimesAreRead) {
  const auto utc = [](int h, int m, int s) {
    return kNow - 12h + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  };
  const struct {
    const char* text;
    std::optional<helpers::TimePoint> at;
  } cases[] = {
      {"2024-05-02T16:50:52.5+07:00", utc(9, 50, 52) + 500ms},
      {"2024-05-02T09:50:52Z", utc(9, 50, 52)},
      {"2024-05-01T23:30:00-01:00", utc(0, 30, 0)},
      {"2024-05-02T09:50:52.123456789Z", utc(9, 50, 52) + 123456789ns},
      {"2024-05-02 09:50:52", std::nullopt},
      {"2024-13-02T09:50:52Z", std::nullopt},
      {"2024-05-02T09:50:52+0700", std::nullopt},
      // Beyond what the clock holds: the zero time of a record that never had one, and the far future.
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00Z", helpers::TimePoint{}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::ParseRfc3339(c.text), c.at) << c.text;
  }
}

class UpsLogTest : public support::WorkDirTest {
 protected:
  // Half-hourly records from 30 hours ago to now; the mains fail from 10 to 9 hours ago.
  void SetUp() override {
    for (auto t = kNow - 30h; t <= kNow; t += 30min) {
      models::UPSDataInfo u;
      u.Dt = models::Time::At(t);
      const bool fail = t >= kNow - 10h && t < kNow - 9h;
      u.UtilityFail = fail ? 1 : 0;
      u.Stream.InputVoltage = fail ? "0.0" : "229.0";
      u.Stream.Temperature = "31.5";
      u.Stream.BatteryPercentage = fail ? 70 : 100;
      u.Model = "ACME },{ 1000";  // a record boundary inside a text must not confuse a tail read
      ASSERT_EQ(handler::AppendDataToFileAllLog("new_ups_log.json", u), "");
    }
  }
};

TEST_F(UpsLogTest, TheLastDayOfTheLogWithItsMainsFailures) {
  const app::UpsLogRead log = app::ReadUpsLog("new_ups_log.json", kNow - 24h, kNow);
  EXPECT_EQ(log.problem, "");
  ASSERT_EQ(log.samples.size(), 49u);
  EXPECT_EQ(log.samples.front().at, kNow - 24h);
  EXPECT_EQ(log.samples.back().at, kNow);
  EXPECT_EQ(log.samples.front().battery, 100);
  EXPECT_EQ(log.samples.front().input, 229.0);
  EXPECT_EQ(log.samples.front().temperature, 31.5);

  const auto spans = app::MainsFailures(log.samples);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].from, kNow - 10h);
  EXPECT_EQ(spans[0].to, kNow - 9h);
}

TEST_F(UpsLogTest, ALongLogIsReadFromItsEndAndAnAppendInProgressCostsOnlyItsRecord) {
  const auto size = std::filesystem::file_size("new_ups_log.json");
  const app::UpsLogRead tail = app::ReadUpsLog("new_ups_log.json", kNow - 24h, kNow, size / 3);
  ASSERT_GE(tail.samples.size(), 15u);
  EXPECT_LE(tail.samples.size(), 21u);
  EXPECT_EQ(tail.samples.back().at, kNow);
  for (const auto& s : tail.samples) {
    EXPECT_EQ(s.temperature, 31.5);  // whole records only
  }

  ASSERT_EQ(::truncate("new_ups_log.json", static_cast<off_t>(size - 40)), 0);
  const app::UpsLogRead cut = app::ReadUpsLog("new_ups_log.json", kNow - 24h, kNow);
  ASSERT_EQ(cut.samples.size(), 48u);
  EXPECT_EQ(cut.samples.back().at, kNow - 30min);

  EXPECT_EQ(app::ReadUpsLog("missing.json", kNow - 24h, kNow).problem, "no log yet");
}

TEST(SiteChartsTest, TheDrawing) {
  const helpers::TimePoint from = kNow - 24h;
  app::Chart battery{"Battery <main>", "%", {{"battery", "#198754", {}}}, std::make_pair(0.0, 100.0)};
  for (auto t = from + 1h; t < from + 4h; t += 5min) {
    battery.lines[0].points.emplace_back(t, 80);
  }
  for (auto t = from + 6h; t < from + 7h; t += 5min) {  // after a gap of two hours
    battery.lines[0].points.emplace_back(t, 60);
  }
  const app::Chart empty{"Humidity", "%", {{"room", "#6f42c1", {}}}, std::nullopt};
  const std::string svg = app::RenderCharts({battery, empty}, {{from + 12h, from + 18h}}, from, kNow, {"a & b"});

  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(svg.find("Battery &lt;main&gt; (%)"), std::string::npos);
  EXPECT_NE(svg.find("a &amp; b"), std::string::npos);
  EXPECT_EQ(svg.find("<main>"), std::string::npos);
  EXPECT_NE(svg.find("no readings in the last 24 hours"), std::string::npos);

  // One line broken once at the gap: two moves.
  const std::regex path("<path d=\"([^\"]*)\" class=\"line\" stroke=\"#198754\">");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, path));
  const std::string d = m[1].str();
  EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2);
  // The mains failure from hour 12 to hour 18 of the day: a quarter of the plot wide, starting at its middle, on
  // both charts.
  const std::regex rect("<rect x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\" height=\"[0-9.]+\" class=\"mains\">");
  size_t spans = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it) {
    ++spans;
    const double plot = 640 - 48 - 14;
    EXPECT_NEAR(std::stod((*it)[1].str()), 48 + plot / 2, 0.2);
    EXPECT_NEAR(std::stod((*it)[2].str()), plot / 4, 0.2);
  }
  EXPECT_EQ(spans, 2u);
}

}  // namespace
