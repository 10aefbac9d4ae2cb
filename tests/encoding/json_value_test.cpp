// Bounded reading and the canonical form of JSON values.
#include "encoding/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Parses in the default mode and writes the value straight back, so one string comparison covers
// reader and writer together. The checks are EXPECT, not ASSERT, because an ASSERT cannot be used
// in a function that returns a value; after a failed parse the comparison in the caller still
// runs.
std::string canonical(std::string_view text) {
  json v;
  const std::string err = encoding::ParseJSON(text, v);
  EXPECT_EQ(err, "") << text;
  encoding::JsonWriter w;
  encoding::WriteJSONValue(w, v);
  EXPECT_TRUE(w.ok()) << w.error();
  return w.str();
}

// The innermost array is empty, so the number of opening brackets is exactly the depth: 3 gives
// "[[[]]]". The limit tests count on this.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Integers are printed through a double too: -9007199254740993 is -(2^53 + 1), which a double
// cannot hold, so it comes out ending in 992.
TEST(JsonValue, CanonicalFormSortsKeysAndPrintsNumbersAsReals) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"( [ {"b": 1.50, "a": 2.0} ] )", R"([{"a":2,"b":1.5}])"},
      // Byte order: capitals before lower case, multi-byte characters last.
      {R"({"b":1,"\u00e9":2,"B":3,"a_b":4,"ab":5})", "{\"B\":3,\"a_b\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":2}"},
      {R"([12345678901234567890, -9007199254740993, 1e21, 0.0000001, 100, 1E2, -1.0])",
       R"([12345678901234567000,-9007199254740992,1e+21,1e-7,100,100,-1])"},
      {R"(["<&>", "\u003c", "\/", "\u00e9", "\u2028", "\ud83d\ude00"])",
       "[\"\\u003c\\u0026\\u003e\",\"\\u003c\",\"/\",\"\xc3\xa9\",\"\\u2028\",\"\xf0\x9f\x98\x80\"]"},
      {R"({"k":{"z":[true,false,null,{}],"y":[]}})", R"({"k":{"y":[],"z":[true,false,null,{}]}})"},
      // A repeated key keeps its last value.
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.in), c.want) << c.in;
  }
}

TEST(JsonValue, BytesThatAreNotUtf8ReadAsReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, "\xffb"
  // would be read as one escape.
  EXPECT_EQ(canonical("[\"a\xff"
                      "b\"]"),
            "[\"a\xef\xbf\xbd"
            "b\"]");
}

TEST(JsonValue, ParseErrors) {
  // The row of 10000 opening brackets has two faults, too deep and cut short. Expecting the depth
  // error means the limit has to act during reading, before the end of the text is reached.
  const struct {
    const char* name;
    std::string in;
    encoding::ParseMode mode;
    std::string want;  // exact text, or "" for "some syntax error"
  } cases[] = {
      {"empty", "", encoding::ParseMode::WholeText, "unexpected end of JSON input"},
      {"blanks only", "  \n", encoding::ParseMode::FirstValue, "unexpected end of JSON input"},
      {"truncated array", R"([{"a":1},{"b")", encoding::ParseMode::WholeText, "unexpected end of JSON input"},
      {"truncated literal", "[tru", encoding::ParseMode::WholeText, "unexpected end of JSON input"},
      {"truncated text", R"(["abc)", encoding::ParseMode::WholeText, "unexpected end of JSON input"},
      {"bad character", "[1,x]", encoding::ParseMode::WholeText, ""},
      {"text after the value", "[1] x", encoding::ParseMode::WholeText, ""},
      {"too deep", nested(encoding::kMaxJSONDepth + 1), encoding::ParseMode::WholeText, "exceeded max depth"},
      {"too deep, truncated", std::string(10000, '['), encoding::ParseMode::FirstValue, "exceeded max depth"},
      {"real out of range", "[1e400]", encoding::ParseMode::WholeText, "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    // A starting value that no row's input contains, so any write to the output on failure would
    // show.
    json v = 7;
    const std::string err = encoding::ParseJSON(c.in, v, c.mode);
    if (c.want.empty()) {
      EXPECT_NE(err, "") << c.name;
      // The wording of a plain syntax error is left open; it only must not pass for truncated
      // input, nor carry the JSON library's exception prefix.
      EXPECT_EQ(err.find("unexpected end"), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(err.find("[json.exception"), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.want) << c.name;
    }
    EXPECT_EQ(v, json(7)) << c.name << ": the output is left alone on failure";
  }
}

TEST(JsonValue, FirstValueModeIgnoresWhatFollows) {
  json v;
  // The same text is refused in WholeText mode by the table above.
  EXPECT_EQ(encoding::ParseJSON("[1] x", v, encoding::ParseMode::FirstValue), "");
  EXPECT_EQ(v, json::array({1}));
}

TEST(JsonValue, DeepestAllowedNestingRoundTrips) {
  // The last depth that is still accepted; one level more fails in ParseErrors. The writer has to
  // accept it as well.
  const std::string text = nested(encoding::kMaxJSONDepth);
  EXPECT_EQ(canonical(text), text);
}

TEST(JsonValue, ValuesTheFormCannotHoldFailTheWriter) {
  encoding::JsonWriter w;
  encoding::WriteJSONValue(w, json(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "unsupported value: NaN");

  json deep = json::array();
  // Built in memory, since the parser would refuse such a text. Each turn wraps the previous value
  // in a new array, which ends at kMaxJSONDepth + 6 levels, the empty core included.
  for (size_t i = 0; i < encoding::kMaxJSONDepth + 5; ++i) {
    deep = json::array({std::move(deep)});
  }
  encoding::JsonWriter w2;
  encoding::WriteJSONValue(w2, deep);
  EXPECT_FALSE(w2.ok());
  EXPECT_EQ(w2.error(), "exceeded max depth");
}

}  // namespace
