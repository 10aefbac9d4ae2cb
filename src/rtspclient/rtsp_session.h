// One session of the in-process RTSP reader, with a choice of where its MPEG-TS goes: the file recorder
// (Get_RTSP_Read) writes it into a file, the ffmpeg runners into the standard input of an ffmpeg child, so that
// the recorder's URL with its credentials never reaches a child's argument list or environment.
//
// Any thread may call; each call has its own client and muxer and blocks until the session has ended. The output
// opener runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "rtspclient/rtsp_client.h"

namespace rtspclient {

// Opens the output once the session has been set up and its video chosen: a writable descriptor (a file or a
// stream socket), owned by the session from then on; -1 with `error` set when it cannot be opened.
using OutputOpener = std::function<int(std::string& error)>;

struct SessionOutcome {
  // Played until the session ended, and at least one access unit was written whole.
  bool ok = false;
  // Why not: the line the file recorder prints ("Error describing RTSP stream:") and the masked reason.
  std::string label;
  std::string detail;
  bool output_opened = false;
  // The output took max_bytes: the session was ended there, with what was written kept.
  bool byte_limit = false;
  // The output refused more data (for a child's input: the child has finished reading).
  bool output_closed = false;
  int64_t bytes = 0;

  // label and detail as one line.
  std::string Text() const;
};

// Reads `url` (see rtsp_client.h for the bounds) and writes its video as MPEG-TS into what `open_output` opens.
// `print_packets` prints the reader's per-packet lines on standard output; the outcome's texts are never printed
// here.
SessionOutcome ReadSession(const std::string& url, const OutputOpener& open_output, const ReadOptions& options,
                           bool print_packets);

}  // namespace rtspclient
