// The line protocol of the site microcontroller: received chunks are joined into lines by their known prefixes,
// complete lines are validated against fixed patterns and routed (sensor lines to the sensor slots of the status
// record, UPS answers to the decoders of pack_ups).
//
// Threads: RawSerialToQuorvex and the package's pending text belong to the serial dispatcher thread alone.
// ParseFromSerial, SetUpsdRes and the checks may be called from any thread (they write the status record under
// its lock). A Reassembler object is single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pack_serial {

// Joins chunks into lines. Line ends carry no meaning: a known prefix starts a line, and a line is taken once it
// matches its pattern (the identity answer, which has none, once anything follows it or the pending text has grown
// past 130 bytes). Lines that are not taken stay pending and are joined with later chunks.
class Reassembler {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit Reassembler(Sink sink);

  void Feed(std::string_view chunk);
  // What has been received and not taken out as a line (line feeds removed).
  const std::string& Pending() const { return pending_; }
  void Clear() { pending_.clear(); }

  // A device that only ever sends text without a known prefix would make the pending text grow for ever: above
  // kPendingCap bytes only the newest kPendingKeep bytes are kept, so a line in progress survives.
  static constexpr size_t kPendingCap = 8192;
  static constexpr size_t kPendingKeep = 4096;

 private:
  std::string pending_;
  std::string work_;            // the pending text with a line break before every prefix, once a line is taken
  std::string scratch_;         // reused buffer for removals
  std::vector<size_t> starts_;  // where each known prefix begins in pending_
  Sink sink_;
};

// Hands one received chunk to the package's reassembly; accepted lines go to ParseFromSerial.
void RawSerialToQuorvex(const std::string& chunk);

// True for a line that starts (case-insensitively) with "UPS#", "ATM#" or "SENSOR#".
bool cekIsFirstLineOK(std::string_view line);
// True for a line that matches one of the seven line patterns.
bool validasiByRegex(std::string_view line);
// Routes one accepted line: sensor values into the sensor slots, UPS answers to SetUpsdRes.
void ParseFromSerial(const std::string& line);
// Hands the payload of a UPS line to the decoder of its kind; prints "RES UPS: " and the line for other kinds.
void SetUpsdRes(const std::string& line);

}  // namespace pack_serial
