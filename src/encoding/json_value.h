// Reading JSON text into a value, and writing a value back in the canonical compact form that the JSON files of
// the agent use: object keys in byte order and every number as a real in its shortest form (1.50 gives 1.5,
// 2.0 gives 2), with the text rules of JsonWriter. That is how a reader that decodes every number into a double
// and keeps objects as maps would print the value again.
//
// Reading is bounded: nesting deeper than kMaxJSONDepth is refused ("exceeded max depth"), so writing and
// converting a value read here can recurse without exhausting a thread's stack. Bytes that are not UTF-8 inside
// texts are read as U+FFFD instead of failing the whole file.
// All functions may be called from any thread; they share no state.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "encoding/json_writer.h"

namespace encoding {

// Our files nest three or four levels; anything near this is damage or an attack, not data.
inline constexpr size_t kMaxJSONDepth = 1000;

enum class ParseMode {
  WholeText,   // the text is one value, with nothing but white space after it
  FirstValue,  // the first value of the text; whatever follows it is not looked at
};

// Parses text into out. Returns "" or the error text: "unexpected end of JSON input" for input that ends early
// (an empty text among them), "exceeded max depth", or the reader's description of the syntax error.
std::string ParseJSON(std::string_view text, nlohmann::json& out, ParseMode mode = ParseMode::WholeText);

// Writes v in the canonical form. A value the form cannot hold (a NaN or infinite real, binary data, nesting
// deeper than kMaxJSONDepth) marks the writer failed.
void WriteJSONValue(JsonWriter& w, const nlohmann::json& v);

// "object", "array", "string", "number", "bool" or "null": the kind of a value, for error texts.
const char* JSONKindName(const nlohmann::json& v);

// The error text for a syntax error the reader reported at byte `position` (bytes consumed, as the reader counts
// them) of a text of `size` bytes.
std::string ParseErrorText(const std::exception& ex, size_t position, size_t size);

// The error text for a number that has no finite real value (1e400).
std::string NumberRangeText(std::string_view literal);

}  // namespace encoding
