// The site record: no secret in what it keeps, bounded lists, and the sensor history by five-minute slots.
#include "models/site_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::hours(24 * 19800));  // a midnight, UTC

TEST(SiteRecordTest, RequestsKeepTheirPathOnly) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://user:pa55@backend.example:8443/api/v1/sites/mid/abc?token=t0k#x", "/api/v1/sites/mid/abc"},
      {"http://backend.example", "/"},
      {"http://user:p@ss@host/api?x", "/api"},  // an "@" in the password does not leak the rest
      {"http://user:pa/ss@host/api", "/api"},   // nor a "/" left unencoded
      {"/already/a/path?q", "/already/a/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::RequestPath(c.url), c.path) << c.url;
  }
  models::SiteRecord r;
  r.BackendExchange("POST", "https://op:hunter2@b.example/api/v1/uploads/file?sig=abc", 201, "", kT0);
  const auto b = r.Snapshot().backend;
  EXPECT_EQ(b.request, "POST /api/v1/uploads/file");
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.at.tp, kT0);
}

TEST(SiteRecordTest, ListsAndTextsAreBounded) {
  models::SiteRecord r;
  for (int i = 0; i < 25; ++i) {
    r.Notification("UPS", i % 2, "n" + std::to_string(i), "", kT0 + std::chrono::seconds(i));
  }
  const auto notes = r.Snapshot().notifications;
  ASSERT_EQ(notes.size(), models::SiteRecord::kNotifications);
  EXPECT_EQ(notes.front().message, "n5");
  EXPECT_EQ(notes.back().message, "n24");

  // A text over the cap is cut without splitting a UTF-8 sequence ("é" is two bytes).
  std::string longLine(models::SiteRecord::kTextCap - 1, 'a');
  longLine += "\xC3\xA9tail";
  r.SerialLine(longLine, kT0);
  EXPECT_EQ(r.Snapshot().serial.lastLine, std::string(models::SiteRecord::kTextCap - 1, 'a'));
}

TEST(SiteRecordTest, LinksRememberWhenTheyChanged) {
  models::SiteRecord r;
  r.BrokerConnected("tcp://127.0.0.1:1883", false, kT0);
  EXPECT_EQ(r.Snapshot().broker.address, "127.0.0.1:1883");
  r.BrokerLost("connection reset", kT0 + 10s);
  auto b = r.Snapshot().broker;
  EXPECT_FALSE(b.connected);
  EXPECT_EQ(b.since.tp, kT0 + 10s);
  EXPECT_EQ(b.lostCause, "connection reset");

  // A port that keeps failing keeps the moment it first went down; opening clears the problem.
  r.SerialDown("/dev/ttyUSB0", "no serial port found", kT0);
  r.SerialDown("", "no serial port found", kT0 + 5s);
  auto s = r.Snapshot().serial;
  EXPECT_EQ(s.since.tp, kT0);
  EXPECT_EQ(s.port, "/dev/ttyUSB0");
  r.SerialOpened("/dev/ttyUSB1", kT0 + 9s);
  s = r.Snapshot().serial;
  EXPECT_TRUE(s.open);
  EXPECT_TRUE(s.problem.empty());
  EXPECT_EQ(s.port, "/dev/ttyUSB1");
}

TEST(SiteRecordTest, SensorHistoryKeepsOneReadingPerSlotForADay) {
  models::SiteRecord r;
  r.SensorReading(0, "26.5", kT0 + 1min);
  r.SensorReading(0, "27.0", kT0 + 4min);  // same five-minute slot: replaces
  r.SensorReading(0, "28.0", kT0 + 6min);
  auto h = r.SensorHistory(0, kT0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_DOUBLE_EQ(h[0].value, 27.0);
  EXPECT_DOUBLE_EQ(h[1].value, 28.0);

  // An error report marks the sensor failed and keeps its last value and history.
  r.SensorReading(0, "", kT0 + 7min);
  const auto f = r.Snapshot().sensors[0];
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(f.value, "28.0");
  EXPECT_EQ(r.SensorHistory(0, kT0).size(), 2u);

  for (int i = 0; i < 400; ++i) {
    r.SensorReading(1, "55", kT0 + models::SiteRecord::kSensorSlot * i);
  }
  EXPECT_EQ(r.SensorHistory(1, kT0).size(), models::SiteRecord::kSensorSamples);
  EXPECT_EQ(r.SensorHistory(1, kT0 + 399 * models::SiteRecord::kSensorSlot).size(), 1u);
  EXPECT_TRUE(r.SensorHistory(5, kT0).empty());
}

}  // namespace
