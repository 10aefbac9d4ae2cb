// Our JSON writer; the rules are in the header.
#include "encoding/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace encoding {
namespace {

// Turns values into compact JSON text appended to one growing string. JsonWriter's value calls
// first pass through beforeValue, which settles the comma from two pieces of shared state: the
// stack of open containers and the flag left by Key. The free functions below then do the
// encoding: texts are walked one UTF-8 sequence at a time, and reals are laid out from their
// shortest digits. A failure is recorded in the writer rather than thrown, so callers finish
// writing and then ask ok().
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  // The caller guarantees i < s.size(). cont checks the bounds and the 10xxxxxx pattern of a
  // following byte, so it must succeed before at reads the same byte. cp means something only when
  // the result is not 0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // is an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = ((b0 & 0x1Fu) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // The lead byte alone does not rule out overlong forms or surrogates: E0 80 80 decodes to 0,
    // and ED A0 80 to 0xD800. Both are refused here.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp < 0x10000 || cp > 0x10FFFF) {
      return 0;
    }
    return 4;
  }
  return 0;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8Len(s, i, cp);
    if (n == 0) {
      // One replacement per bad byte, then decoding resumes at the very next byte. A cut-off E2 82
      // therefore gives two U+FFFD, and a valid character right after the damage is kept.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s, TextEscaping escaping) {
  const bool htmlSafe = escaping == TextEscaping::HtmlSafe;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      // The replacement is written as a six-character ASCII escape, while a genuine U+FFFD in the
      // input is copied as its three bytes.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (htmlSafe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view s, TextEscaping escaping) {
  std::string out;
  AppendQuoted(out, s, escaping);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return false;
  }
  if (v == 0) {
    // Zero is handled apart to keep its sign: -0.0 compares equal to 0 but is written "-0".
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  // The shortest digits that read back as v come from the scientific form ("-1.2345e+19"). The plain form is laid
  // out from those digits, not from to_chars' fixed form: for large values that one prints the exact binary value
  // (12345678901234567168) where the shortest reading is 12345678901234567000.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form; "1e-07" is written "1e-7", two-digit exponents stay as they are.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return true;
  }
  const size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so "e+19" is read from the 1 and "e-03" from the
  // minus.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  // Shortest round-trip digits of a double number at most 17, so the buffer cannot overflow.
  char digits[32];
  size_t nd = 0;
  for (const char c : mant) {
    if (c != '.') {
      digits[nd++] = c;
    }
  }
  // The value is 0.d1d2...dn times 10^(exp10+1).
  const int point = exp10 + 1;
  // The decimal point falls before the digits, among them or after them. 0.0015 has digits "15"
  // and point -2: "0.", two zeros, "15". 1500 has point 4: "15" and two zeros. 12.5 has digits
  // "125" and point 2: "12", ".", "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
  return true;
}

std::string UnsupportedValueText(double v) {
  // Meant for values AppendDouble has refused; anything not NaN is reported as an infinity by its
  // sign.
  if (std::isnan(v)) {
    return "unsupported value: NaN";
  }
  return v < 0 ? "unsupported value: -Inf" : "unsupported value: +Inf";
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp, bool set) {
  if (!set) {
    return "0001-01-01T00:00:00Z";
  }
  using namespace std::chrono;
  // floor, not truncation toward zero, keeps the fraction non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns, written ".75".
  auto secs = floor<seconds>(tp);
  const auto nanos = duration_cast<nanoseconds>(tp - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    // nanos is not 0 here, so a non-zero digit stops the loop before it reaches the point.
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that division and remainder work on a positive number: -12600
    // s gives "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

void JsonWriter::beforeValue() {
  // Key has already placed any comma for this member, so its value must not add another. In
  // {"a":1,"b":2} the comma comes from Key("b"), and both numbers take this early return.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) {
      out_.push_back(',');
    }
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  // Guards against popping an empty stack. It does not check which kind of container is open, so
  // callers must pair begin and end themselves.
  if (first_.empty()) {
    Fail("unbalanced object end");
    return;
  }
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  if (first_.empty()) {
    Fail("unbalanced array end");
    return;
  }
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendQuoted(out_, name, escaping_);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, escaping_);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest 64-bit integers take 20 characters, sign included.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Double(double v) {
  beforeValue();
  if (!AppendDouble(out_, v)) {
    Fail(UnsupportedValueText(v));
    // AppendDouble added nothing, so null fills the place and the text keeps its structure even
    // though the writer is marked failed.
    out_ += "null";
  }
}

void JsonWriter::Fail(std::string error) {
  if (ok_) {
    ok_ = false;
    error_ = std::move(error);
  }
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::Time(std::chrono::system_clock::time_point tp, bool set) {
  beforeValue();
  // The default escaping is enough whatever the writer uses, since a time contains no character
  // that either mode escapes.
  AppendQuoted(out_, FormatRFC3339Nano(tp, set));
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  // The text is not checked, so it must be exactly one complete value; malformed input would not
  // mark the writer failed.
  out_.append(json);
}

}  // namespace encoding
