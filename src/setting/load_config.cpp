// LoadConfig: the start-up steps that create the program's basic files, register the key table and learn the
// host's identity.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "helpers/any.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "setting/config.h"

namespace setting {
namespace {

constexpr const char* kConfigFile = "config.yml";
constexpr const char* kErrorFile = "error.txt";
// Only the route toward this address is looked up; no packet is sent to it.
constexpr const char* kDefaultRouteProbe = "8.8.8.8";

std::string sysError(const std::string& op, const std::string& what) {
  return helpers::PathErrorText(op, what, errno, helpers::ReasonCase::AsSystem);
}

// Creates (or truncates) a file with the given mode; the error text on failure.
std::string createEmpty(const char* path, mode_t mode) {
  const helpers::UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return sysError("open", path);
  }
  return "";
}

[[noreturn]] void fatal(const std::string& line) {
  QLOG(line);
  std::exit(1);
}

std::string hostName(std::string& error) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    error = std::string("hostname: ") + std::strerror(errno);
    return "";
  }
  return buf;
}

}  // namespace

std::string MachineId(std::string& error) {
  const char* override = std::getenv("QUORVEX_MACHINE_ID_FILE");
  const std::string path = (override != nullptr && *override != '\0') ? override : "/etc/machine-id";
  const helpers::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = sysError("open", path);
    return "";
  }
  // A machine id is 32 hex digits; anything past 4 KiB is not one.
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) {
    error = sysError("read", path);
    return "";
  }
  text.resize(static_cast<size_t>(n));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

namespace {

// The local address the system would use toward the outside: a UDP socket connected to a public address (no
// packet leaves; connect only picks the route) and its own address.
std::string localAddress(std::string& error) {
  const char* override = std::getenv("QUORVEX_ROUTE_PROBE_ADDR");
  const std::string target = (override != nullptr && *override != '\0') ? override : kDefaultRouteProbe;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(target.c_str(), "80", &hints, &res); rc != 0) {
    error = "dial udp " + target + ":80: " + ::gai_strerror(rc);
    return "";
  }
  std::string out;
  const helpers::UniqueFd sock(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (fd < 0) {
    error = std::string("dial udp ") + target + ":80: socket: " + std::strerror(errno);
  } else if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    error = std::string("dial udp ") + target + ":80: connect: " + std::strerror(errno);
  } else {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      error = std::string("getsockname: ") + std::strerror(errno);
    } else if (local.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
      out = text;
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
      out = text;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, Value>>& DefaultKeys() {
  // Deployment values (broker host, backend URL, MQTT password) are empty: they come from config.yml or the
  // environment of the installation, never from the program.
  static const std::vector<std::pair<std::string, Value>> keys = {
      {"login.username", std::string()},
      {"login.password", std::string()},
      {"local.hostname", std::string()},
      {"local.mac-id", std::string()},
      {"local.ip-address", std::string()},
      {"local.network.interface", std::string("eth0")},
      {"mqtt.server", std::string()},
      {"mqtt.port", int64_t{1883}},
      {"mqtt.username", std::string("quorvex")},
      {"mqtt.password", std::string()},
      {"mqtt.topic.root", std::string("telvo/quorvex")},
      {"mqtt.topic.cmd", std::string("cmd")},
      {"mqtt.topic.pub", std::string("msg")},
      {"mqtt.topic.sub", std::string("cmd")},
      {"mqtt.tls.enabled", false},
      {"mqtt.tls.ca", std::string()},
      {"mqtt.tls.cert", std::string()},
      {"mqtt.tls.key", std::string()},
      {"monstats.controller", std::string("orangepi-pc")},
      {"monstats.ups.interval", int64_t{2}},
      {"monstats.ups.tipe", std::string("serial-io")},
      {"monstats.ups.method", int64_t{0}},
      {"monstats.ups.usbdevlock", std::string()},
      {"monstats.api.url", std::string()},
      {"monstats.capture.min-free-mb", int64_t{200}},
      {"monstats.capture.max-mb", int64_t{1024}},
      {"monstats.app.command-timeout", int64_t{600}},  // seconds an operator's shell command may run
      {"access.login", std::string("denied")},
      {"access.expired_at", std::string("2021-12-31 23:59:59")},
  };
  return keys;
}

const std::vector<std::pair<std::string, Value>>& ForcedKeys() {
  static const std::vector<std::pair<std::string, Value>> keys = {
      {"monstats.nvr.base-url", std::string()},
      {"monstats.app.debug", false},
      {"monstats.app.controller", true},
      {"local.network.interface", std::string("eth0")},
  };
  return keys;
}

}  // namespace setting

namespace setting {

void LoadConfig(const LoadHooks& hooks) {
  helpers::EPrint("\n== WELCOME TO QUORVEX ==\n\n\n");

  if (hooks.initLog) {
    if (const std::string err = hooks.initLog(); !err.empty()) {
      QLOG("error :", err);
    }
  }

  std::string dir;
  if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
    dir = cwd;
    std::free(cwd);
  } else {
    QLOG("error :", std::string("getwd: ") + std::strerror(errno));
  }
  helpers::Println("Current Directory:", dir);

  struct stat st {};
  if (::stat(kConfigFile, &st) != 0) {
    helpers::Println("File does not exist, Create config.yml -> " + sysError("stat", kConfigFile));
    // The file holds credentials: only the program's user may read it.
    if (const std::string err = createEmpty(kConfigFile, 0600); !err.empty()) {
      fatal("Error: " + err);
    }
  }

  if (::stat(kErrorFile, &st) != 0) {
    helpers::Println("File does not exist, Create error.txt");
    if (const std::string err = createEmpty(kErrorFile, 0666); !err.empty()) {
      fatal("Error: " + err);
    }
    if (const std::string err = helpers::NvrLog("Nvr Log file created", kErrorFile); !err.empty()) {
      QLOG("error :", err);
    }
  }

  Store& store = Config();
  if (std::string err; !store.ReadFile(kConfigFile, err)) {
    fatal("Error reading config file, " + err);
  }

  for (const auto& [key, value] : DefaultKeys()) {
    store.SetDefault(key, value);
  }
  for (const auto& [key, value] : ForcedKeys()) {
    store.Set(key, value);
  }

  std::string err;
  const std::string host = hostName(err);
  if (!err.empty()) {
    QLOG("error :", err);
  }
  store.Set("local.hostname", host);

  err.clear();
  const std::string mid = MachineId(err);
  if (!err.empty()) {
    QLOG("error :", err);
  }
  store.Set("local.mac-id", mid);

  err.clear();
  const std::string ip = localAddress(err);
  if (!err.empty()) {
    QLOG("error :", err);
  } else {
    store.Set("local.ip-address", ip);
    if (hooks.siteLookup) {
      if (const std::string lookupErr = hooks.siteLookup(); !lookupErr.empty()) {
        QLOG("error :", lookupErr);
      }
    }
  }

  // A failed write-back leaves the values in memory in force; the next write-back tries again.
  store.WriteBack();
}

}  // namespace setting
