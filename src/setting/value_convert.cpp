// Typed reads of configuration values and YAML scalar typing.
#include "setting/value_convert.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace setting::convert {
namespace {

// "12.000" -> "12": a fraction made only of zeros does not stop a text from reading as an integer.
std::string_view trimZeroDecimal(std::string_view s) {
  // The scan runs backwards and cuts only when it meets a point after at least one zero. "12.000"
  // passes three zeros, meets the point and gives "12". "12." has no zero and stays whole, "120"
  // stops at the 2 and stays whole, and "12.50" stops at the 5.
  bool foundZero = false;
  for (size_t i = s.size(); i > 0; --i) {
    const char c = s[i - 1];
    if (c == '.') {
      return foundZero ? s.substr(0, i - 1) : s;
    }
    if (c != '0') {
      return s;
    }
    foundZero = true;
  }
  return s;
}

// Letters count on from 10, so in base 16 'f' is 15 and passes while 'g' is 16 and fails. Signs,
// points and spaces are digits in no base, which is how parseIntBase0 refuses "+-5" or "1 2".
bool isDigitOf(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  return d < base;
}

// Integer text with an optional sign and a base prefix: 0x/0X hex, 0o/0O or a bare leading 0 octal, 0b/0B binary.
std::optional<int64_t> parseIntBase0(std::string_view s) {
  bool neg = false;
  // The sign goes first so that the prefix test sees the digits: "-0x10" gives -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  int base = 10;
  // The size test keeps a lone "0" decimal. With a bare leading zero only that zero is dropped, so
  // "010" becomes "10" in base 8, which is 8, and "09" fails because 9 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A prefix with nothing behind it, such as "0x", must fail here; the loop below would not run
  // and would report 0.
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t mag = 0;
  for (const char c : s) {
    if (!isDigitOf(c, base)) {
      return std::nullopt;
    }
    const uint64_t d =
        static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take a final 5, giving the largest uint64_t, but not a 6.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    mag = mag * static_cast<uint64_t>(base) + d;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 is valid only
    // with a minus. That magnitude has no positive int64_t to negate, so the minimum is returned
    // directly.
    if (mag > kMaxPos + 1) {
      return std::nullopt;
    }
    return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) {
    return std::nullopt;
  }
  return static_cast<int64_t>(mag);
}

// std::from_chars takes a leading minus but no plus, so the plus is removed by hand. "+-1" is
// refused at that point, because the remaining "-1" would otherwise read as a number.
std::optional<double> parseReal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') {
      return std::nullopt;
    }
  }
  if (s.empty()) {
    return std::nullopt;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole text must be used, so "1.5 " and "1.5x" fail. This comes before the range check so
  // that "1e999x" is refused and does not become infinity.
  if (ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // A huge exponent is infinity, a tiny one zero, as a strict decimal reader gives.
    const bool negative = s[0] == '-';
    const auto e = s.find_first_of("eE");
    // On a range error from_chars leaves d untouched, so the text itself decides: "1e999" and
    // "1e+999" give infinity, "-1e-999" gives -0.0.
    const bool bigExponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] != '-';
    if (bigExponent) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc{}) {
    return std::nullopt;
  }
  return d;
}

int64_t realToInt(double d) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) {
    return 0;
  }
  // As a double this constant rounds up to 2^63, the first value that does not fit, so >= is
  // needed to keep it away from the cast.
  if (d >= 9223372036854775807.0) {
    return std::numeric_limits<int64_t>::max();
  }
  if (d <= -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

bool isDecimalDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatReal(double d) {
  if (std::isnan(d)) {
    return "NaN";
  }
  // Spelled out because to_chars would write "inf" without the plus sign or capital.
  if (std::isinf(d)) {
    return d > 0 ? "+Inf" : "-Inf";
  }
  // Fixed notation, shortest digits that read back as the same double (at most ~330 characters).
  char buf[400];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc{}) {
    return "0";
  }
  // to_chars writes no terminating zero; ptr marks the end of the text.
  return std::string(buf, ptr);
}

std::string ToString(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return FormatReal(*d);
  }
  // std::get throws if another type is held, so a new alternative in Value needs its own branch
  // above, here and in the other conversions.
  return std::get<bool>(v) ? "true" : "false";
}

int64_t ToInt(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    // "0x1F" gives 31 and "12.00" gives 12, but "12.5" and "1e3" hold characters that are no
    // decimal digits and give 0.
    return parseIntBase0(trimZeroDecimal(*s)).value_or(0);
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return *i;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return realToInt(*d);
  }
  return std::get<bool>(v) ? 1 : 0;
}

double ToFloat(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    // No base prefixes here: "0x10" stops at the x and gives 0, while ToInt gives 16. "1e3" gives
    // 1000.
    return parseReal(*s).value_or(0.0);
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Beyond 2^53 not every integer has an exact double, so the result may be rounded.
    return static_cast<double>(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  return std::get<bool>(v) ? 1.0 : 0.0;
}

bool ToBool(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True";
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return *i != 0;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // NaN differs from 0 and therefore counts as true.
    return *d != 0;
  }
  return std::get<bool>(v);
}

namespace {

// What a plain scalar is, without building the text (keeps the common text case a single construction).
struct Typed {
  // The braced returns in classify fill the fields in this order, so reordering them would break
  // those returns.
  enum Kind { kNull, kText, kBool, kInt, kReal } kind = kText;
  bool b = false;
  int64_t i = 0;
  double d = 0;
};

// Fixed words are tried first, then integers, then reals; whatever is left is text. Matching is
// exact, so "yes" and "tRUE" are text.
Typed classify(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return {Typed::kNull};
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    return {Typed::kBool, true};
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    return {Typed::kBool, false};
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return {Typed::kReal, false, 0, std::numeric_limits<double>::infinity()};
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return {Typed::kReal, false, 0, -std::numeric_limits<double>::infinity()};
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return {Typed::kReal, false, 0, std::numeric_limits<double>::quiet_NaN()};
  }
  // body serves only to test the shape; the parsers get s, so the sign is kept.
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    body.remove_prefix(1);
  }
  // Integers: 0, decimal without a leading zero, 0x hex, 0o octal. A leading-zero number such as 0755 or a
  // postal code 01234 stays text, so its digits survive a rewrite of the file.
  const bool hex = body.size() > 2 && body[0] == '0' && body[1] == 'x';
  const bool oct = body.size() > 2 && body[0] == '0' && body[1] == 'o';
  const bool dec = isDecimalDigits(body) && (body.size() == 1 || body[0] != '0');
  if (hex || oct || dec) {
    // Only decimal digits go on to a real when this fails: "9223372036854775808" becomes a real,
    // while "0xZZ" or a hex number beyond 64 bits stays text.
    if (const auto i = parseIntBase0(s)) {
      return {Typed::kInt, false, *i};
    }
    if (dec) {
      if (const auto d = parseReal(s)) {
        return {Typed::kReal, false, 0, *d};  // beyond 64 bits: keep the magnitude as a real
      }
    }
    return {Typed::kText};
  }
  // Reals: digits with a point and/or an exponent (YAML core schema).
  if (body.find_first_of(".eE") != std::string_view::npos && !body.empty() &&
      (std::isdigit(static_cast<unsigned char>(body[0])) ||
       (body[0] == '.' && body.size() > 1 && std::isdigit(static_cast<unsigned char>(body[1]))))) {
    // This filter only looks at characters; parseReal judges their order. "1.2.3" passes the loop,
    // is refused there and stays text.
    bool ok = true;
    for (const char c : body) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        ok = false;
        break;
      }
    }
    if (ok) {
      if (const auto d = parseReal(s)) {
        return {Typed::kReal, false, 0, *d};
      }
    }
  }
  return {Typed::kText};
}

}  // namespace

std::optional<Value> ResolvePlainScalar(std::string_view s) {
  const Typed t = classify(s);
  std::optional<Value> out;
  switch (t.kind) {
    case Typed::kNull:
      // out stays empty, which lets the caller tell null from an empty text.
      break;
    case Typed::kBool:
      out.emplace(t.b);
      break;
    case Typed::kInt:
      out.emplace(t.i);
      break;
    case Typed::kReal:
      out.emplace(t.d);
      break;
    case Typed::kText:
      // Builds the string inside the value from the view, so the result does not depend on the
      // caller's buffer.
      out.emplace(std::in_place_type<std::string>, s);
      break;
  }
  return out;
}

}  // namespace setting::convert
