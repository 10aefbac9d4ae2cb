// Our JSON writer. Peers read the status record, the JSON logs and the reply envelopes byte for byte, so the
// output follows one fixed set of rules:
// - compact: no blanks or line breaks;
// - texts: '"' and '\\' escaped, \b \f \n \r \t short, other control bytes \u00XX, '<' '>' '&' as \u003c \u003e \u0026,
//   U+2028/U+2029 escaped, invalid UTF-8 bytes replaced by \ufffd (the HTML-safe escaping of the status record);
//   bodies whose texts peers take as they stand (the notifications) use the minimal escaping instead: only '"', '\\'
//   and control bytes are escaped, so "<br>" stays "<br>";
// - reals: shortest round-trip form, plain notation for 1e-6 <= |x| < 1e21 (2.0 gives 2, 1.50 gives 1.5),
//   exponent form outside it (1e+21, 1e-7); NaN and infinities are not JSON and mark the writer failed;
// - times: RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset,
//   and "0001-01-01T00:00:00Z" for an unset time.
// The writer knows no record; callers emit keys in the order their format fixes.
// A JsonWriter belongs to one thread at a time; the free functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

// How texts are escaped: HTML-safe (the status record, logs, envelopes) or only what JSON itself requires.
enum class TextEscaping { HtmlSafe, Minimal };

class JsonWriter {
 public:
  explicit JsonWriter(TextEscaping escaping = TextEscaping::HtmlSafe) : escaping_(escaping) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member name; the value call that follows belongs to it.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // An RFC 3339 time; `set` false writes the zero time.
  void Time(std::chrono::system_clock::time_point tp, bool set = true);
  // Inserts an already encoded JSON value as it is.
  void Raw(std::string_view json);

  // Shorthands for a member: Key(name) then the value.
  void Field(std::string_view name, std::string_view s) { Key(name), String(s); }
  void Field(std::string_view name, const char* s) { Key(name), String(s); }
  void Field(std::string_view name, const std::string& s) { Key(name), String(s); }
  void Field(std::string_view name, int64_t v) { Key(name), Int(v); }
  void Field(std::string_view name, int v) { Key(name), Int(v); }
  void Field(std::string_view name, double v) { Key(name), Double(v); }
  void Field(std::string_view name, bool v) { Key(name), Bool(v); }

  // Marks the output as failed (the first reason is kept); callers that cannot encode a value use it too.
  void Fail(std::string error);
  // False once a value could not be encoded (NaN or an infinity); error() then says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open container: true until its first element has been written.
  std::vector<bool> first_;
  TextEscaping escaping_;
  bool after_key_ = false;
  bool ok_ = true;
  std::string error_;
};

// Appends s as a quoted, escaped JSON text.
void AppendQuoted(std::string& out, std::string_view s, TextEscaping escaping = TextEscaping::HtmlSafe);
// s as a quoted, escaped JSON text.
std::string Quoted(std::string_view s, TextEscaping escaping = TextEscaping::HtmlSafe);
// The JSON form of a real; false for NaN and infinities (nothing appended).
bool AppendDouble(std::string& out, double v);
// "unsupported value: NaN" (or +Inf, -Inf): why a real has no JSON form.
std::string UnsupportedValueText(double v);
// True when s is well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUTF8(std::string_view s);
// s with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD, as a JSON reader that
// accepts such bytes inside texts decodes them.
std::string ToValidUTF8(std::string_view s);
// RFC 3339 with nanoseconds (trailing zeros dropped) in local time; the zero time when !set.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp, bool set = true);

}  // namespace encoding
