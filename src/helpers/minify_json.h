// Rewriting a JSON file in compact form with snake-case keys (the JSON logs, the NVR recording-day lists).
//
// MinifyJSONFile reads at most kMaxMinifyInput bytes, reads no nesting deeper than encoding::kMaxJSONDepth, and
// replaces the output through ReplaceFile (helpers/file_io.h), so a failure at any step (a crash or a full disk
// among them) leaves the earlier content of the output as it was.
// All functions may be called from any thread; they share no state. Callers that rewrite a JSON log hold that
// log's lock (handler::JsonLogMutex).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace helpers {

// Larger inputs are refused: the agent's own JSON files stay far below this, and reading the whole value into
// memory costs several times its size.
inline constexpr size_t kMaxMinifyInput = 16u << 20;

// Rewrites `in` into `out` as a compact list with snake-case keys in byte order and numbers in shortest form. A
// file holding one object gives a one-element list. Returns "" or the error text:
// "error reading JSON file: ...", "error parsing JSON content: ...", "error marshalling JSON content: ...",
// "error writing minified JSON to file: ...". `in` and `out` may be the same file.
std::string MinifyJSONFile(const std::string& in, const std::string& out);

// The value with every object key passed through toSnakeCase, at every level; other values unchanged. When two
// keys of one object give the same text, the value of the key that is last in byte order wins. Values come from
// encoding::ParseJSON, whose depth bound keeps the recursion here bounded.
nlohmann::json convertKeysToSnakeCase(const nlohmann::json& value);

// "id" for any spelling of "ID"; otherwise "_" before every ASCII capital but a leading one, then lower case:
// InputVoltage -> input_voltage, CPUTemperature -> c_p_u_temperature, M_ID -> m__i_d.
std::string toSnakeCase(std::string_view key);

}  // namespace helpers
