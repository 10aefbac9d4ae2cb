// libFuzzer target for the controller line protocol: arbitrary bytes cut into arbitrary chunks go through the
// reassembly, every taken line through the router and the UPS decoders. Checks that nothing crashes or leaks and
// that the pending text stays within its cap whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/global_var.h"
#include "pack_notif/notifications.h"
#include "pack_serial/line_protocol.h"
#include "pack_ups/report.h"
#include "varmq/var.h"

// The fuzz binary is built from the protocol sources alone; the reports go nowhere.
namespace pack_notif {
void SendNotif_Ups(const std::string&, int, const std::string&, const std::string&) {}
}  // namespace pack_notif
namespace varmq {
std::string MyMQ_PublishDataForce() { return ""; }
}  // namespace varmq

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the chunk sizes (1 to 64 bytes); the rest is the stream.
  uint32_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  pack_serial::Reassembler r([](const std::string& line) { pack_serial::ParseFromSerial(line); });
  for (size_t i = 0; i < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (seed >> 16) % 64, stream.size() - i);
    r.Feed(stream.substr(i, n));
    if (r.Pending().size() > pack_serial::Reassembler::kPendingCap) {
      std::abort();
    }
    i += n;
  }
  // The whole input as one line, as a router caller might pass it.
  pack_serial::ParseFromSerial(std::string(stream));
  return 0;
}
