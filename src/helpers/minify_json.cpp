// MinifyJSONFile and the snake-case key conversion.
#include "helpers/minify_json.h"

#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "helpers/file_io.h"

namespace helpers {
namespace {

using nlohmann::json;

}  // namespace

std::string toSnakeCase(std::string_view key) {
  if (key.size() == 2 && (key[0] == 'I' || key[0] == 'i') && (key[1] == 'D' || key[1] == 'd')) {
    return "id";
  }
  std::string out;
  out.reserve(key.size() + 8);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) {
        out.push_back('_');
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

json convertKeysToSnakeCase(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(value.size());
    for (const auto& e : value) {
      items.push_back(convertKeysToSnakeCase(e));
    }
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Keys come in byte order, so on a clash the last key in byte order is the one kept.
    for (const auto& [k, e] : value.items()) {
      out[toSnakeCase(k)] = convertKeysToSnakeCase(e);
    }
    return out;
  }
  return value;
}

std::string MinifyJSONFile(const std::string& in, const std::string& out) {
  std::string content;
  if (std::string err = ReadFileCapped(in, kMaxMinifyInput, content); !err.empty()) {
    return "error reading JSON file: " + err;
  }
  // The first value of the content as a list; failing that, the whole content as one object.
  json list;
  std::string err = encoding::ParseJSON(content, list, encoding::ParseMode::FirstValue);
  if (!err.empty() || !(list.is_array() || list.is_null())) {
    json object;
    err = encoding::ParseJSON(content, object, encoding::ParseMode::WholeText);
    if (!err.empty()) {
      return "error parsing JSON content: " + err;
    }
    if (!object.is_object()) {
      return "error parsing JSON content: cannot unmarshal " + std::string(encoding::JSONKindName(object)) +
             " into an object";
    }
    list = json::array();
    list.push_back(std::move(object));
  }
  // A null content reads as an absent list and is written back as null.
  const json converted = convertKeysToSnakeCase(list);
  encoding::JsonWriter w;
  w.Reserve(content.size());
  encoding::WriteJSONValue(w, converted);
  if (!w.ok()) {
    return "error marshalling JSON content: " + w.error();
  }
  // An existing output keeps its permission bits; a JSON log behind a link is replaced where it lies.
  if (err = ReplaceFile(out, w.str(), FileMode::KeepOr(0644), true); !err.empty()) {
    return "error writing minified JSON to file: " + err;
  }
  return "";
}

}  // namespace helpers
