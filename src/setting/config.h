// The configuration store: every setting of the program, backed by config.yml in the working directory.
//
// Keys are dotted paths ("mqtt.topic.root"), case-insensitive, stored in lower case; in the file each dot level is
// a nested mapping. A value is resolved, highest first, from: a value forced at run time (Set), the environment
// variable named like the key in upper case with its dots (MQTT.TOPIC.ROOT), the file, the registered default.
// Typed reads convert as the program expects: numbers read as text give their shortest decimal form; text read
// as a number is parsed (0x hexadecimal, leading 0 octal, a trailing ".0" ignored) and is 0 when it is not a
// number; a missing key reads "", 0 or false.
// Every call takes the store's one lock; any thread may call. Tests call Reset() for a fresh store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace setting {

using Value = std::variant<std::string, int64_t, double, bool>;

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string GetString(std::string_view key);
  int64_t GetInt(std::string_view key);
  double GetFloat(std::string_view key);
  bool GetBool(std::string_view key);
  // True when any source (forced, environment, file, default) has a value for the key.
  bool IsSet(std::string_view key);

  // Forces a value (highest precedence, in memory until the next write-back puts it into the file).
  void Set(std::string_view key, Value v);
  void SetDefault(std::string_view key, Value v);

  // Reads config.yml (or `path`) as the file layer. Returns false with the reader's error text when the file is
  // unreadable or not YAML; an empty file is valid. A list or scalar at the top, or a mapping where a value is
  // expected, reads what can be read.
  bool ReadFile(const std::string& path, std::string& error);
  // Replaces the file with every key that has a value from any source, nested by dots, permission bits 0600.
  // Written beside the file and renamed, so a crash never leaves it truncated. Returns false on failure.
  bool WriteBack();

  // The file that ReadFile read and WriteBack writes ("config.yml" in the working directory by default).
  std::string FilePath();
  // A fresh, empty store (tests).
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one store of the process.
Store& Config();

// Calls into packages above this one that LoadConfig needs; main wires them.
struct LoadHooks {
  // Points the program log at logs/all.log (handler::InitLog); returns an error text or "".
  std::function<std::string()> initLog;
  // The backend site lookup (api::InitApiGetData); returns an error text or "".
  std::function<std::string()> siteLookup;
};

// Start-up configuration loading, once, from the entry point. Ends the process (exit status 1) when config.yml or
// error.txt cannot be created or config.yml cannot be read. Unset hooks are skipped.
// Two environment variables exist for tests and unusual boards: QUORVEX_MACHINE_ID_FILE replaces /etc/machine-id,
// QUORVEX_ROUTE_PROBE_ADDR replaces the public address whose route picks local.ip-address (8.8.8.8).
void LoadConfig(const LoadHooks& hooks);

// The keys LoadConfig registers with their defaults, and the keys it forces (tests and the console read these).
const std::vector<std::pair<std::string, Value>>& DefaultKeys();
const std::vector<std::pair<std::string, Value>>& ForcedKeys();

// This machine's id as LoadConfig stores it in local.mac-id: /etc/machine-id (or QUORVEX_MACHINE_ID_FILE) without
// surrounding white space, in lower case; "" and the failed step in `error` when it cannot be read.
std::string MachineId(std::string& error);

}  // namespace setting
