// Request parsing for the web console: URL-encoded form bodies, the Cookie and Host headers, and the check that
// keeps a submitted value from breaking config.yml. Pure functions: any thread may call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app::web {

// Parses an application/x-www-form-urlencoded body. A name that appears more than once keeps its first value, as
// a form reader does; a pair without "=" is a name with an empty value.
std::map<std::string, std::string> ParseForm(std::string_view body);

// Why a submitted value may not be stored.
enum class ValueProblem {
  kNone,
  kTooLong,  // more than kMaxValueBytes bytes
  kNotText,  // not valid UTF-8
  kControl,  // a line break or another control character (C0, DEL, C1)
};
inline constexpr size_t kMaxValueBytes = 1024;
ValueProblem CheckValue(std::string_view value);

// The value of the cookie `name` in one Cookie header line ("a=1; b=2"), if present. Each further cookie of the
// same name is found by `from` (an offset into the line, advanced past the match).
std::optional<std::string> CookieValue(std::string_view header, std::string_view name, size_t* from = nullptr);

// The host that a Host header names: lower case, without its port, the brackets of an IPv6 address or a final dot
// ("[::1]:8080" gives "::1", "Board.Local.:80" gives "board.local"). Nothing when the header is no host[:port].
std::optional<std::string> HostOf(std::string_view header);

}  // namespace app::web
