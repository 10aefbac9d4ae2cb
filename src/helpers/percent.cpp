/*
 * Decodes percent escapes in one pass, two hex digits of either case per byte; a malformed escape
 * is kept literally and reported through `broken` rather than stopping the decoding.
 */
#include "helpers/percent.h"

namespace helpers {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, Plus plus, bool* broken) {
  std::string out;
  out.reserve(text.size());
  bool bad = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::Blank) {
      out += ' ';
      continue;
    }
    if (c == '%') {
      // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2"
      // keeps its percent sign.
      const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      bad = true;
    }
    out += c;
  }
  if (broken != nullptr) {
    *broken = bad;
  }
  return out;
}

}  // namespace helpers
