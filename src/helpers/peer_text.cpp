// Peer text for log lines: escape, cut, note the size.
#include "helpers/peer_text.h"

#include <fmt/format.h>

namespace helpers {

std::size_t Utf8CutPoint(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text.size();
  }
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx), at most three, to the start of the cut sequence.
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return end;
}

std::string PeerText(std::string_view text, std::size_t limit) {
  const std::size_t keep = Utf8CutPoint(text, limit);
  std::string out;
  out.reserve(keep + 32);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (keep < text.size()) {
    out += fmt::format(" ... ({} bytes)", text.size());
  }
  return out;
}

}  // namespace helpers
