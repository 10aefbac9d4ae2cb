// Log growth under a hostile recorder: a stand-in Hikvision answers every login check with a 12 MiB error body,
// and the agent polls it every 30 s and runs a command against it every few seconds, for ten minutes of clock
// time (the process clock is a fake one, stepped by the program; the exchanges themselves are real, on loopback).
// Prints how much logs/all.log and standard output grew, and the ratio to the bytes the recorder sent.
//
// Usage: build/bench_log_flood [MINUTES=10] [COMMAND_EVERY_SECONDS=5] [BODY_MIB=12]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/frame.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/fake_hikvision.h"

namespace {

long long fileSize(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long lineCount(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return 0;
  }
  long long n = 0;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
    n += c == '\n';
  }
  std::fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const size_t bodyMiB = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 12;

  char tmpl[] = "/tmp/qv-log-flood-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) {
    std::perror("work folder");
    return 1;
  }
  std::filesystem::create_directory("logs");

  // The answer: a well-formed user check that refuses, its status text the size of the body, with line breaks
  // that would forge log lines if written as they are.
  std::string filler;
  filler.reserve(bodyMiB << 20);
  while (filler.size() < (bodyMiB << 20)) {
    filler += "2024/05/02 10:00:00.000000 nvr_fung.cpp:1: forged line\n";
  }
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck><statusValue>401</statusValue>"
      "<statusString>" +
      filler + "</statusString></userCheck>";

  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10, 0, 0));
  support::FakeHikvision nvr;
  nvr.SetBody("/Security/userCheck", body);
  models::State().With([&](models::Shared& s) {
    s.My_NVRSetData.Tipe = "hikvision";
    s.My_NVRSetData.Ip = nvr.Address();
    s.My_NVRSetData.Username = "admin";
    s.My_NVRSetData.Password = "s3cret!";
  });

  // The program log goes to logs/all.log; standard output (prints) to a file of its own, measured as well.
  const int logFd = ::open("logs/all.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  helpers::log::SetOutputFd(logFd);
  std::fflush(stdout);
  const int realOut = ::dup(STDOUT_FILENO);
  const int outFd = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(outFd, STDOUT_FILENO);

  const auto started = std::chrono::steady_clock::now();
  int exchanges = 0;
  for (int t = 0; t < minutes * 60; t += every) {
    // A poll on the 30-second beat, a command on every step.
    if (t % 30 == 0) {
      pack_nvr::GetNVR_Exec("get_nvr_info", "get_nvr_info", false);
      ++exchanges;
    }
    pack_nvr::GetNVR_Exec("get_nvr_info", "get_nvr_info#request", false);
    ++exchanges;
    clock->Advance(std::chrono::seconds(every));
  }
  // The minute job points the log at its file once more after the last minute.
  clock->Advance(std::chrono::minutes(1));
  helpers::log::SetOutputFd(logFd);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::fflush(stdout);
  ::dup2(realOut, STDOUT_FILENO);
  const long long logBytes = fileSize("logs/all.log");
  const long long outBytes = fileSize("stdout.txt");
  const double sent = static_cast<double>(exchanges) * static_cast<double>(body.size());
  std::printf("hostile recorder: %d login checks answered with %.1f MiB each over %d min of clock time (%.0f s wall)\n",
              exchanges, static_cast<double>(body.size()) / (1 << 20), minutes, wall);
  std::printf("logs/all.log grew by %lld bytes in %lld lines (%.6f%% of what the recorder sent; target < 1 MB)\n",
              logBytes, lineCount("logs/all.log"), 100.0 * static_cast<double>(logBytes) / sent);
  std::printf("standard output grew by %lld bytes\n", outBytes);
  if (std::getenv("KEEP") == nullptr) {
    std::filesystem::remove_all(tmpl);
  } else {
    std::printf("kept %s\n", tmpl);
  }
  return logBytes < 1000000 ? 0 : 2;
}
