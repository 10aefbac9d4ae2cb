// Runs one ffmpeg capture of the agent (the stream read in-process and fed to ffmpeg on its standard input), for
// bench/capture_feed.sh, which compares what it costs with ffmpeg reading the recorder itself.
//
// Usage: capture_feed_cli segment|record|snapshot URL FILE DURATION
// The result goes to standard error as "result=0|1" and the error text, if any.
#include <cstdio>
#include <string>

#include "rtspclient/ffmpeg_runners.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s segment|record|snapshot URL FILE DURATION\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  rtspclient::CaptureResult r;
  if (kind == "segment") {
    r = rtspclient::StreamRTSPAndSaveSegment(argv[2], argv[3], argv[4]);
  } else if (kind == "record") {
    r = rtspclient::RecordRTSP(argv[2], argv[3], argv[4]);
  } else {
    r = rtspclient::StreamAndSnapshotRTSP(argv[2], argv[3], argv[4]);
  }
  std::fprintf(stderr, "result=%d %s\n", r.ok ? 1 : 0, r.error.c_str());
  return r.ok ? 0 : 1;
}
