// Backend client figures: the round trip of one state notification to a loopback backend stand-in, and the
// resident memory that a 100 MB upload adds (the file part is streamed from disk, so it should stay flat).
// The stand-in runs in a child process, so its own buffers never count against the agent's memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_notif/notifications.h"
#include "setting/config.h"
#include "support/fake_backend.h"

namespace {

pid_t g_child = -1;
int g_port = 0;

// Starts the stand-in in a child process and returns its port.
int startBackendProcess() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return 0;
  }
  g_child = ::fork();
  if (g_child == 0) {
    ::close(fds[0]);
    support::FakeBackend backend;
    backend.SetKeepFileBytes(0);
    backend.On("POST", "*", support::FakeReply::Json(R"({"success":true})"));
    const int port = backend.port();
    (void)!::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    for (;;) {
      ::pause();  // until the parent kills it
    }
  }
  ::close(fds[1]);
  int port = 0;
  (void)!::read(fds[0], &port, sizeof port);
  ::close(fds[0]);
  return port;
}

void setUp() {
  setting::Config().Reset();
  setting::Config().Set("monstats.api.url", "http://127.0.0.1:" + std::to_string(g_port));
  setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
}

void BM_NotificationRoundTrip(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    // Forget the accepted state so that every call is sent.
    models::State().With([](models::Shared& s) { s.My_HeadStatus.Ctl = -1; });
    pack_notif::SendNotif_Ctl(1);
  }
  if (models::State().With([](models::Shared& s) { return s.My_HeadStatus.Ctl; }) != 1) {
    state.SkipWithError("notification not accepted");
  }
}
BENCHMARK(BM_NotificationRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A field of /proc/self/status in kB (VmRSS: resident now, VmHWM: resident peak).
long statusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::strtol(line + n + 1, nullptr, 10);
    }
  }
  std::fclose(f);
  return kb;
}

// Resets the resident peak to the current resident size, so the next peak belongs to what runs after.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void printFigures() {
  setUp();
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    models::State().With([](models::Shared& s) { s.My_HeadStatus.Ctl = -1; });
    const auto t0 = std::chrono::steady_clock::now();
    pack_notif::SendNotif_Ctl(1);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("notification round trip: median %.3f ms, p90 %.3f ms over %zu calls (goal: median under 2 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.size());

  const std::string path = (std::filesystem::temp_directory_path() / "quorvex-bench-upload.bin").string();
  const long long size = 100LL << 20;
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::vector<char> chunk(1 << 20, 'q');
    for (long long done = 0; fd >= 0 && done < size; done += static_cast<long long>(chunk.size())) {
      (void)!::write(fd, chunk.data(), chunk.size());
    }
    ::close(fd);
  }
  // A small upload first, so that one-time set-up (curl, TLS tables) is not counted as upload memory.
  (void)api::UploadFileLog("0a1b2c3d4e", "/proc/self/cmdline", "2024-05-06");
  resetPeak();
  const long before = statusKb("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  const api::Result r = api::UploadFileLog("0a1b2c3d4e", path, "2024-05-06");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = statusKb("VmHWM");
  std::filesystem::remove(path);
  std::printf(
      "100 MB upload: %s in %.2f s; resident before %.1f MB, peak during %.1f MB, growth %.2f MB "
      "(goal: under 10 MB when streamed)\n",
      r.ok() ? "sent" : r.error.c_str(), secs, before / 1024.0, peak / 1024.0,
      static_cast<double>(peak - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  g_port = startBackendProcess();
  if (g_port <= 0) {
    std::fprintf(stderr, "cannot start the backend stand-in\n");
    return 1;
  }
  helpers::log::SetOutputFd(-1);  // the program log is not part of the figures
  printFigures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(g_child, SIGKILL);
  ::waitpid(g_child, nullptr, 0);
  return 0;
}
