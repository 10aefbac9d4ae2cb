// fleetsim: what a fleet of Quorvex sites costs its broker.
//
//   fleetsim profile   measures one real agent's MQTT traffic in each phase of a site's life and writes the
//                      traffic profile (tools/fleetsim/profile.json)
//   fleetsim run       plays N sites with that profile against a broker, beside a few real agents, and prints
//                      the broker's cost, publish latencies, and what a broker restart or a lost cluster node does
//   fleetsim paho      the same N idle clients made with the Paho library, for the client's own cost
//
// Threads: see fleet.h (sites, operator), tap.h (real agents' traffic); the main thread drives and prints.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "agent_site.h"
#include "cli.h"
#include "helpers/thread_name.h"
#include "measure.h"

namespace fleetsim {

Args::Args(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      values_["?" + a] = "";
      continue;
    }
    a.erase(0, 2);
    if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      values_[a] = argv[++i];
    } else {
      values_[a] = "";
    }
  }
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

long Args::GetInt(const std::string& name, long fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : std::stol(it->second);
}

double Args::GetDouble(const std::string& name, double fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : std::stod(it->second);
}

std::vector<std::string> Args::Unknown(const std::vector<std::string>& known) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    bool found = false;
    for (const auto& n : known) {
      found = found || n == k;
    }
    if (!found) {
      out.push_back(k[0] == '?' ? k.substr(1) : "--" + k);
    }
  }
  return out;
}

namespace {
std::mutex g_out;

struct Cleanup {
  std::vector<int> groups;
  std::vector<std::string> folders;
};
std::mutex g_cleanupMu;
std::map<std::string, Cleanup>* g_cleanup = new std::map<std::string, Cleanup>();  // guarded by g_cleanupMu
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Runs the cleanup outside the signal handler, on a thread of its own.
void cleanupThread() {
  helpers::NameThisThread("qv-fs-signal");
  char c = 0;
  while (::read(g_signalPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(g_cleanupMu);
  for (const auto& [key, set] : *g_cleanup) {
    for (const int g : set.groups) {
      if (g > 0) {
        ::kill(-g, SIGKILL);
        ::kill(g, SIGKILL);
      }
    }
  }
  for (const auto& [key, set] : *g_cleanup) {
    for (const auto& f : set.folders) {
      std::error_code ec;
      std::filesystem::remove_all(f, ec);
    }
  }
  std::cerr << "fleetsim: interrupted; the brokers it started are ended" << std::endl;
  ::_exit(130);
}

}  // namespace

void InstallInterruptCleanup() {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    return;
  }
  std::thread(cleanupThread).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(sig, &sa, nullptr);
  }
}

void SetCleanup(const std::string& key, std::vector<int> processGroups, std::vector<std::string> folders) {
  std::lock_guard lock(g_cleanupMu);
  (*g_cleanup)[key] = Cleanup{std::move(processGroups), std::move(folders)};
}

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

void Figure(const std::string& line) {
  const std::string load = LoadAverage();
  std::lock_guard lock(g_out);
  std::cout << line << "   [" << load << "]" << std::endl;
}

std::string SelfDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return ".";
  }
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

}  // namespace fleetsim

namespace {

void usage() {
  std::cout
      << "usage:\n"
         "  fleetsim profile [--agent PATH] [--out FILE] [--phase-seconds S] [--listen-every S] [--family F]\n"
         "  fleetsim run [--broker mosquitto|rabbitmq|HOST:PORT,...] [--broker-pid PID,...] [--sites N]\n"
         "               [--profile FILE] [--mix IDLE,OPEN,STORM] [--steady S] [--scenario none|restart|node-stop]\n"
         "               [--down S] [--agents K] [--agent PATH] [--agent-servers SETTING] [--shards N]\n"
         "               [--connect-rate N] [--seed N] [--events FILE.csv]\n"
         "  fleetsim paho [--broker HOST:PORT] [--sites N] [--hold S]\n"
         "See docs/fleet.md.\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "agent-site") == 0) {
    return fleetsim::AgentSiteMain(argc, argv);  // before any thread: it makes a network namespace
  }
  std::signal(SIGPIPE, SIG_IGN);
  fleetsim::InstallInterruptCleanup();
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  const std::string mode = argv[1];
  const fleetsim::Args args(argc, argv, 2);
  try {
    if (mode == "profile") {
      return fleetsim::ProfileMain(args);
    }
    if (mode == "run") {
      return fleetsim::RunMain(args);
    }
    if (mode == "paho") {
      return fleetsim::PahoMain(args);
    }
  } catch (const std::exception& e) {
    std::cerr << "fleetsim: " << e.what() << "\n";
    return 1;
  }
  usage();
  return 2;
}
