// Records an RTSP stream with the in-process reader for a given time, for the capture benchmark
// (bench/rtsp_cpu.sh measures this program's CPU time and peak memory against ffmpeg's on the same stream).
//
// Usage: rtsp_read_cli URL FILE SECONDS
// The reader's per-packet lines go to standard output; the result goes to standard error as "result=0|1".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "rtspclient/rtsp_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL FILE SECONDS\n", argv[0]);
    return 2;
  }
  std::stop_source stop;
  const auto seconds = std::chrono::milliseconds(static_cast<int64_t>(std::atof(argv[3]) * 1000));
  std::jthread timer([&stop, seconds](std::stop_token own) {
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (!own.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
  });
  rtspclient::ReadOptions options;
  options.stop = stop.get_token();
  const bool ok = rtspclient::Get_RTSP_Read(argv[1], argv[2], options);
  timer.request_stop();
  std::fprintf(stderr, "result=%d\n", ok ? 1 : 0);
  return ok ? 0 : 1;
}
