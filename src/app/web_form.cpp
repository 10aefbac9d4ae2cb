// URL-encoded forms, cookies and the stored-value check of the web console.
#include "app/web_form.h"

#include <cctype>
#include <string>

#include "helpers/percent.h"

namespace app::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when the bytes are not well-formed
// (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; checking here keeps the loop below
  // within `s`.
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bytes C0 80 decode to 0, which is below the two-byte minimum of 0x80, so this overlong
  // form is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    // Pairs are split before anything is decoded, so an encoded "%26" or "%3D" stays part of its
    // name or value instead of acting as a separator.
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c". Without one,
    // `substr` takes the whole pair as the name.
    const size_t eq = pair.find('=');
    std::string name = helpers::PercentDecode(pair.substr(0, eq), helpers::Plus::Blank);
    std::string value = eq == std::string_view::npos
                            ? std::string{}
                            : helpers::PercentDecode(pair.substr(eq + 1), helpers::Plus::Blank);
    form.emplace(std::move(name), std::move(value));  // keeps the first value of a repeated name
  }
  return form;
}

// The limit counts bytes, not characters. The first problem met decides the answer, and an empty
// value passes.
ValueProblem CheckValue(std::string_view value) {
  if (value.size() > kMaxValueBytes) {
    return ValueProblem::kTooLong;
  }
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(value, i, cp);
    if (len == 0) {
      return ValueProblem::kNotText;
    }
    // The test is on the decoded code point, because bytes 0x80 to 0x9F also occur as continuation
    // bytes of ordinary characters.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return ValueProblem::kControl;
    }
    i += len;
  }
  return ValueProblem::kNone;
}

// Cookie names are compared with case. In "a=1; b=2; b=3", looking for "b" from 0 returns "2" and
// sets `from` to 9; the next call returns "3", and a further one returns nothing.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name, size_t* from) {
  size_t pos = from != nullptr ? *from : 0;
  while (pos < header.size()) {
    const size_t semi = header.find(';', pos);
    const size_t end = semi == std::string_view::npos ? header.size() : semi;
    const std::string_view item = Trim(header.substr(pos, end - pos));
    // Moves on before the item is examined, so each `continue` makes progress. After the last item
    // this lies one past the end of the line, which ends the loop.
    pos = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || Trim(item.substr(0, eq)) != name) {
      continue;
    }
    std::string_view value = Trim(item.substr(eq + 1));
    // The size test keeps a value that is a lone quote from being treated as a quoted pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (from != nullptr) {
      *from = pos;
    }
    return std::string(value);
  }
  if (from != nullptr) {
    *from = header.size();
  }
  return std::nullopt;
}

std::optional<std::string> HostOf(std::string_view header) {
  header = Trim(header);
  std::string_view host;
  std::string_view rest;
  if (header.starts_with('[')) {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // For "[::1]:8080" the host is "::1" and `rest` is ":8080". Empty brackets give an empty host,
    // which is refused further down.
    host = header.substr(1, close - 1);
    rest = header.substr(close + 1);
  } else {
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos && header.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // an IPv6 address must come in brackets
    }
    host = header.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : header.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    // The order matters: `std::stoi` runs only on one to five digits, so it can neither throw nor
    // overflow. A colon with no port after it is refused.
    if (rest.front() != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  // A name with an empty label ("..", "a..b", ".a") names no host: taking the final dot off once must leave a
  // name that reads the same when it comes back with a port.
  if (host.empty() || host.size() > 255 || host.starts_with('.') || host.ends_with('.') ||
      host.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses blanks, control characters and non-ASCII bytes, along with characters that would
    // belong to a path, user information or brackets.
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '@' || c == '[' || c == ']') {
      return std::nullopt;
    }
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

}  // namespace app::web
