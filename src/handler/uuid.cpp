// Version 4 UUIDs from getrandom(2).
#include "handler/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include "helpers/log.h"

namespace handler {
namespace {

// getrandom may deliver fewer bytes than asked for, so the loop continues at `got` until all 16
// are filled. An interrupted call is retried.
void fillRandom(std::array<uint8_t, 16>& bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The other errors end the loop; bytes already received stay, and the fallback fills only
      // from `got` on.
      break;
    }
  }
  if (got < bytes.size()) {
    // Kernels without getrandom: the library's non-deterministic source (also the kernel's pool on Linux).
    std::random_device rd;
    for (size_t i = got; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(rd());
    }
  }
}

}  // namespace

std::string GenerateUUID() {
  std::array<uint8_t, 16> b{};
  fillRandom(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf and this digit is one
  // of 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  helpers::Println("Generated UUID:", out);
  return out;
}

}  // namespace handler
