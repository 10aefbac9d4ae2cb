// The fields of a command text or a controller line: "#"-separated, the first field being the command word
// ("get_snapshot#12#request"). Views into the caller's text; pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace helpers {

inline constexpr char kFieldSeparator = '#';

// Every field in order; an empty text is one empty field, and a separator at either end gives an empty field
// there ("a##b" is "a", "", "b").
std::vector<std::string_view> SplitFields(std::string_view text, char separator = kFieldSeparator);
// The same as copies, for callers that keep the fields or hand them on.
std::vector<std::string> SplitFieldsCopied(std::string_view text, char separator = kFieldSeparator);

// Field `index` (0 is the command word), without splitting the rest of the text: a text of 100,000 fields costs
// no more than its own bytes. Empty when the text has fewer fields.
std::string_view Field(std::string_view text, size_t index, char separator = kFieldSeparator);

// True when the text has a field after the command word.
inline bool HasArgument(std::string_view text, char separator = kFieldSeparator) {
  return text.find(separator) != std::string_view::npos;
}

}  // namespace helpers
