// Rewriting a JSON file in compact form with snake-case keys (the JSON logs, the NVR recording-day lists), and the
// small file operations it needs.
//
// MinifyJSONFile reads at most kMaxMinifyInput bytes, reads no nesting deeper than encoding::kMaxJSONDepth, and
// replaces the output by writing beside it and renaming, so a failure at any step (a crash or a full disk among
// them) leaves the earlier content of the output as it was.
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

// Reads the whole file, refusing one larger than `maxBytes`. Returns "" or the error text
// ("open <path>: <reason>", "read <path>: <reason>", "<path> is larger than N bytes").
std::string ReadFileCapped(const std::string& path, size_t maxBytes, std::string& out);

// Replaces the content of `path` with `data`: written to a new file beside it, flushed, and renamed over it. An
// existing file keeps its permission bits (a symbolic link is followed); a new one gets 0644 less the umask.
// Returns "" or the error text.
std::string ReplaceFileContent(const std::string& path, std::string_view data);

// "<op> <path>: <reason>", the reason in lower case ("open x.json: no such file or directory").
std::string PathErrorText(std::string_view op, const std::string& path, int errNo);

}  // namespace helpers
