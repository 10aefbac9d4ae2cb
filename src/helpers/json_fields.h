// Typed reads of members of a parsed JSON object, for the decoders of backend answers and stored task files: a
// member that is missing or null keeps its zero value, a member of another kind is an error in the usual
// "json: cannot unmarshal ..." wording. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace helpers {

// "json: cannot unmarshal <kind> into field <field> of type <type>"; numbers are shown with their value.
inline std::string JsonTypeError(const nlohmann::json& v, const std::string& field, const char* type) {
  return std::string("json: cannot unmarshal ") + (v.is_number() ? "number " + v.dump() : v.type_name()) +
         " into field " + field + " of type " + type;
}

inline bool ReadJsonString(const nlohmann::json& obj, const char* key, std::string& out, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    error = JsonTypeError(*it, key, "string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Whole numbers that fit a signed 64-bit value; fractions and larger values are errors.
inline bool ReadJsonInt(const nlohmann::json& obj, const char* key, int64_t& out, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    error = JsonTypeError(*it, key, "int");
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

}  // namespace helpers
