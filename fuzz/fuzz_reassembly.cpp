// The controller line protocol: arbitrary bytes cut into arbitrary chunks go through the reassembly, every line it
// takes through the router and the UPS decoders. Besides "no crash, no leak": the pending text stays within its
// cap whatever arrives, it never holds a line feed, and every line handed on starts with a known prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pack_serial/line_protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The first byte picks the chunk sizes (1 to 64 bytes); the rest is the stream.
  uint32_t seed = in.Byte();
  const std::string_view stream = in.Rest();
  pack_serial::Reassembler r([](const std::string& line) {
    FUZZ_CHECK(pack_serial::cekIsFirstLineOK(line), line);
    pack_serial::ParseFromSerial(line);
  });
  for (size_t i = 0; i < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (seed >> 16) % 64, stream.size() - i);
    r.Feed(stream.substr(i, n));
    FUZZ_CHECK(r.Pending().size() <= pack_serial::Reassembler::kPendingCap, "");
    FUZZ_CHECK(r.Pending().find('\n') == std::string::npos, r.Pending());
    i += n;
  }
  // The whole input as one line, as a router caller might pass it.
  pack_serial::ParseFromSerial(std::string(stream));
  return 0;
}
