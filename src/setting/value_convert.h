// Conversions between the store's value types, and how a plain YAML scalar is typed.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setting/config.h"

namespace setting::convert {

// Text form of a value: integers in decimal, reals in their shortest decimal form without exponent ("123",
// "0.5", "NaN", "+Inf"), booleans "true"/"false".
std::string ToString(const Value& v);
// Integer form: text is parsed with a base prefix (0x hex, 0o or a leading 0 octal, 0b binary) after dropping
// a fraction made only of zeros ("12.00" is 12); anything else, and any overflow, is 0. Reals are truncated
// toward zero and clamped; NaN is 0.
int64_t ToInt(const Value& v);
// Real form: text is parsed as a decimal or exponent number (or inf/nan); anything else is 0.
double ToFloat(const Value& v);
// Boolean form: text "1 t T TRUE true True" is true, everything else false; numbers are true when not zero.
bool ToBool(const Value& v);

// Shortest decimal text without exponent that reads back as the same double.
std::string FormatReal(double d);

// The value a plain (unquoted) YAML scalar stands for: a boolean, an integer, a real or a text. Null (empty,
// "~", "null") gives nullopt.
std::optional<Value> ResolvePlainScalar(std::string_view s);

}  // namespace setting::convert
