// What the technician's site page shows beyond the status record: how each link of the site fared the last time the
// agent used it (broker, backend, recorder, serial line), the sensors' recent readings and the last state
// notifications with their outcome.
//
// The packages fill it with one call where the fact arises; the console reads a copy. It holds no secret: the
// backend request is kept as method and path only (no scheme, host, credentials or query), and callers pass peer
// texts already cut (helpers::PeerText). Texts are capped here as well, so a caller that forgets cannot make it
// grow. Its own lock, never held while calling out; any thread may call. Tests call Reset().
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "models/time.h"

namespace models {

using SiteTimePoint = std::chrono::system_clock::time_point;

struct BrokerFacts {
  bool connected = false;
  Time since;             // when the link came up (connected) or went down (not connected)
  std::string address;    // "host:port" of the broker reached last
  bool tls = false;       // that connection was made over TLS (certificate and name checked)
  std::string lostCause;  // why the last connection ended
};

struct BackendFacts {
  std::string request;  // "GET /api/v1/sites/mid/..." (method and path only)
  long status = 0;      // HTTP status of the answer; 0 when none came
  std::string error;    // "" when an answer came
  Time at;              // when the exchange ended; unset before the first
};

struct NvrFacts {
  std::string command;  // the command word ("get_nvr_info" for the poll)
  std::string error;    // "" when it succeeded
  Time at;              // unset before the first command
};

struct SerialFacts {
  std::string port;  // the port opened last (or looked for)
  bool open = false;
  Time since;            // opened or closed at
  std::string problem;   // why the port is not open
  std::string lastLine;  // the last line accepted from the microcontroller
  Time lastLineAt;
};

struct SensorFacts {
  std::string value;  // the last reading as the line gave it ("27.5"); "" before the first
  Time at;
  bool failed = false;  // the sensor's last line was an error report
  Time failedAt;
};

struct NotificationFacts {
  Time at;
  std::string kind;     // "controller", "UPS", "recorder", "cameras"
  int state = 0;        // 1 normal, 0 fault
  std::string message;  // as sent
  std::string error;    // "" when the backend took it
};

struct SiteFacts {
  BrokerFacts broker;
  BackendFacts backend;
  NvrFacts nvr;
  SerialFacts serial;
  SensorFacts sensors[2];                       // 0 temperature, 1 humidity
  std::deque<NotificationFacts> notifications;  // newest last
};

// One point of a sensor's history: the last reading within a slot of kSensorSlot.
struct SensorSample {
  SiteTimePoint at;
  double value = 0;
};

class SiteRecord {
 public:
  static constexpr size_t kNotifications = 20;
  static constexpr std::chrono::minutes kSensorSlot{5};
  static constexpr size_t kSensorSamples = 24 * 60 / 5;  // a day of slots
  static constexpr size_t kTextCap = 512;

  void BrokerConnected(std::string_view address, bool tls, SiteTimePoint at);
  void BrokerLost(std::string_view cause, SiteTimePoint at);
  // `url` is the whole request address: only its path is kept.
  void BackendExchange(std::string_view method, std::string_view url, long status, std::string_view error,
                       SiteTimePoint at);
  void NvrCommand(std::string_view word, std::string_view error, SiteTimePoint at);
  void SerialOpened(std::string_view port, SiteTimePoint at);
  // The port closed, could not be opened or was not found; `port` "" keeps the one known.
  void SerialDown(std::string_view port, std::string_view problem, SiteTimePoint at);
  void SerialLine(std::string_view line, SiteTimePoint at);
  // A sensor line: `value` the number as sent, or "" for an error report. Slot 0 temperature, 1 humidity.
  void SensorReading(int slot, std::string_view value, SiteTimePoint at);
  void Notification(std::string_view kind, int state, std::string_view message, std::string_view error,
                    SiteTimePoint at);

  SiteFacts Snapshot() const;
  // The readings of a sensor since `from`, oldest first.
  std::vector<SensorSample> SensorHistory(int slot, SiteTimePoint from) const;
  void Reset();

 private:
  mutable std::mutex mu_;
  SiteFacts facts_;                      // guarded by mu_
  std::deque<SensorSample> history_[2];  // guarded by mu_
};

// The one record of the process.
SiteRecord& Site();

// The path of a request address: "https://user:pw@host:8443/api/v1/x?q=1" gives "/api/v1/x".
std::string RequestPath(std::string_view url);

}  // namespace models
