// The bandwidth record: the traffic statistics of vnstat's JSON output, filtered to the members the bandwidth
// report carries. Members not listed here are dropped when the record is read.
// Plain data; the bandwidth package reads and writes it. Any thread may use its own copy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace models {

struct NetworkDate {
  int64_t Year = 0;   // "year"
  int64_t Month = 0;  // "month"
  int64_t Day = 0;    // "day"
};

struct NetworkClock {
  int64_t Hour = 0;    // "hour"
  int64_t Minute = 0;  // "minute"
};

struct NetworkCreated {
  NetworkDate Date;       // "date"
  int64_t Timestamp = 0;  // "timestamp"
};

struct NetworkUpdated {
  NetworkDate Date;       // "date"
  NetworkClock Time;      // "time"
  int64_t Timestamp = 0;  // "timestamp"
};

// Totals are carried as the JSON text received (compacted), so counters beyond a double's precision survive;
// an absent total is written as null.
struct NetworkTotal {
  std::optional<std::string> Rx;  // "rx"
  std::optional<std::string> Tx;  // "tx"
};

// The per-period lists hold arbitrary JSON values; an absent list is written as null.
using NetworkList = std::optional<std::vector<nlohmann::json>>;

struct NetworkTraffic {
  NetworkTotal Total;      // "total"
  NetworkList FiveMinute;  // "fiveminute"
  NetworkList Hour;        // "hour"
  NetworkList Day;         // "day"
  NetworkList Month;       // "month"
  NetworkList Year;        // "year"
  NetworkList Top;         // "top"
};

struct NetworkInterface {
  std::string Name;        // "name"
  std::string Alias;       // "alias"
  NetworkCreated Created;  // "created"
  NetworkUpdated Updated;  // "updated"
  NetworkTraffic Traffic;  // "traffic"
};

struct NetworkInfo {
  std::string Dt;                                           // "dt": vnstat has no such member, so always ""
  std::optional<std::vector<NetworkInterface>> Interfaces;  // "interfaces": absent list is written as null
};

}  // namespace models
