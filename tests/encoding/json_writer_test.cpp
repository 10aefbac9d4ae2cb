// The writer's byte-level rules: texts, reals, times and the container structure.
#include "encoding/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

using std::chrono::system_clock;

// AppendQuoted adds the surrounding quotes itself and is called with its default escaping, the one
// that also escapes '<', '>' and '&'.
std::string jsonText(std::string_view s) {
  std::string out;
  encoding::AppendQuoted(out, s);
  return out;
}

// The texts are std::string so that a row can hold a zero byte; the control byte row passes its
// length, 3, for that reason.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JsonWriterText, EscapesLikeTheReferenceEncoder) {
  const TextCase cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control bytes", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"delete and slash pass", "\x7f/", "\"\x7f/\""},
      {"two-byte utf-8", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"four-byte utf-8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"stray byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence, one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonText(c.in), c.want) << c.name;
  }
}

// Bodies that peers take as they stand keep '<', '>', '&' and the separators; JSON's own escapes and the UTF-8
// repair still apply, so the body stays valid JSON.
TEST(JsonWriterText, MinimalEscapingKeepsHtmlCharacters) {
  const TextCase cases[] = {
      {"notification message", "NVR Hdd Error<br>", R"("NVR Hdd Error<br>")"},
      {"html characters", "<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"quote, backslash, controls", std::string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")"},
      {"separators pass", "a\xe2\x80\xa8", "\"a\xe2\x80\xa8\""},
      {"stray byte", "a\xffz", R"("a\ufffdz")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::Quoted(c.in, encoding::TextEscaping::Minimal), c.want) << c.name;
  }
  // The mode given to the constructor has to reach keys as well as values, hence the '<' in the
  // key.
  encoding::JsonWriter w(encoding::TextEscaping::Minimal);
  w.BeginObject();
  w.Field("m<", "<br>");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"m<":"<br>"})");
}

TEST(JsonWriterText, Utf8Repair) {
  EXPECT_TRUE(encoding::IsValidUTF8("plain caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(encoding::IsValidUTF8("a\xff"));
  EXPECT_FALSE(encoding::IsValidUTF8("\xed\xa0\x80"));
  // Here the replacement is raw bytes, not an escape. The cut sequence e2 82 gives two of them,
  // and the 'z' that interrupts it is kept.
  EXPECT_EQ(encoding::ToValidUTF8("a\xff\xc3\xa9\xe2\x82z"), "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbdz");
}

// Plain notation runs from 1e-6 up to, but not including, 1e21; outside that range the exponent
// form is used, with a sign on positive exponents. The rows sit on both sides of each border.
// Negative zero keeps its sign.
TEST(JsonWriterReal, ShortestFormPlainOrExponent) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.0, "2"},
      {1.50, "1.5"},
      {-2.5, "-2.5"},
      {123, "123"},
      {0.1, "0.1"},
      {12.0e3, "12000"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value 12345678901234567168.
      {1.2345678901234567e19, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(encoding::AppendDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterReal, NonFiniteMarksTheWriterFailedWithTheFirstReason) {
  encoding::JsonWriter w;
  w.BeginArray();
  w.Double(1);
  w.Double(std::numeric_limits<double>::quiet_NaN());
  // A second bad value after the failure: the error must still name NaN, the first one.
  w.Double(-std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "unsupported value: NaN");
  EXPECT_EQ(encoding::UnsupportedValueText(std::numeric_limits<double>::infinity()), "unsupported value: +Inf");
  std::string out;
  EXPECT_FALSE(encoding::AppendDouble(out, std::numeric_limits<double>::infinity()));
  // A refused value leaves no partial text in the caller's string.
  EXPECT_TRUE(out.empty());
}

// TZ belongs to the whole process, so it is removed after the test; otherwise the last zone set
// here would carry over to tests that run later.
class JsonWriterTime : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library read TZ again; without it a conversion to local time may go on using
  // the previous zone.
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
};

TEST_F(JsonWriterTime, Rfc3339WithTrimmedNanosecondsAndOffset) {
  const auto base = system_clock::time_point(std::chrono::seconds(1714668652));  // 2024-05-02 16:50:52 UTC
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
  // offset: "WIB-7" turns 16:50:52 into 23:50:52+07:00. Names made of digits and signs need the
  // angle brackets. The row one nanosecond before 1970 checks rounding down: the second is
  // 23:59:59 with a fraction of 999999999, which cutting towards zero would get wrong.
  const struct {
    const char* tz;
    system_clock::time_point tp;
    const char* want;
  } cases[] = {
      {"UTC0", base, "2024-05-02T16:50:52Z"},
      {"UTC0", base + microseconds(41736), "2024-05-02T16:50:52.041736Z"},
      {"UTC0", base + milliseconds(100), "2024-05-02T16:50:52.1Z"},
      {"UTC0", base + nanoseconds(1), "2024-05-02T16:50:52.000000001Z"},
      {"UTC0", system_clock::time_point(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
      {"WIB-7", base + milliseconds(250), "2024-05-02T23:50:52.25+07:00"},
      {"<+0530>-5:30", base, "2024-05-02T22:20:52+05:30"},
      {"<-0330>3:30", base, "2024-05-02T13:20:52-03:30"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(encoding::FormatRFC3339Nano(c.tp), c.want) << c.tz;
  }
  zone("WIB-7");
  // With false as second argument the time passed in is ignored and the fixed zero time comes out.
  // The zone is set away from UTC first, so a local offset would be noticed.
  EXPECT_EQ(encoding::FormatRFC3339Nano(base, false), "0001-01-01T00:00:00Z");
}

TEST(JsonWriterStructure, SeparatorsKeysRawAndNesting) {
  encoding::JsonWriter w;
  w.BeginObject();
  w.Field("a", 1);
  w.Field("b", "x<y");
  w.Key("c");
  w.BeginArray();
  // Empty containers as neighbours: the first element must get no comma, and the one after a
  // closed container must get one.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.Bool(true);
  // Raw text goes in unescaped, yet is separated from its neighbours like any other element.
  w.Raw(R"({"r":1})");
  // The largest 64-bit unsigned value; a detour through a double would change its last digits.
  w.Uint(18446744073709551615u);
  // Written as a subtraction because 9223372036854775808 without its minus sign does not fit a
  // signed 64-bit literal.
  w.Int(-9223372036854775807 - 1);
  w.EndArray();
  w.Field("d", 0.5);
  w.Field("e", false);
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":1,"b":"x\u003cy","c":[[],{},null,true,{"r":1},18446744073709551615,-9223372036854775808],)"
                     R"("d":0.5,"e":false})");
}

TEST(JsonWriterStructure, UnbalancedEndFailsInsteadOfCorruptingMemory) {
  encoding::JsonWriter w;
  // No container is open here, so the call must only mark the writer as failed and add no closing
  // brace.
  w.EndObject();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.str(), "");
}

}  // namespace
