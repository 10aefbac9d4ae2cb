// The backend's upload answer and the per-channel capture results built from it.
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "encoding/json_writer.h"

namespace api {
namespace {

// Reads a text member: missing or null leaves it empty, any other type is an error.
bool readText(const nlohmann::json& obj, const char* key, std::string& out, std::string& err) {
  // A missing or null member leaves out untouched, so it reads as empty only because
  // DecodeUploadResult resets the whole result first.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    err = std::string("member \"") + key + "\" is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string DecodeUploadResult(const std::string& body, UploadResult& out) {
  // Clears what a reused result held before. After an error, out may still hold the members
  // decoded up to that point, so the returned text has to be checked first.
  out = UploadResult{};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    // The parser's message ends by quoting the piece of input it read last; cutting there keeps
    // the position and cause but leaves the answer's own text out.
    if (const size_t cut = text.find("; last read"); cut != std::string::npos) {
      text.erase(cut);
    }
    return text;
  }
  // Valid JSON need not be an object: "[]" or "12" parses without an exception and is turned away
  // here, before the member lookups.
  if (!doc.is_object()) {
    return "upload answer is not a JSON object";
  }
  std::string err;
  if (const auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return "member \"success\" is not a boolean";
    }
    out.Success = it->get<bool>();
  }
  if (!readText(doc, "cmd", out.Command, err)) {
    return err;
  }
  if (const auto data = doc.find("data"); data != doc.end() && !data->is_null()) {
    if (!data->is_object()) {
      return "member \"data\" is not an object";
    }
    if (!readText(*data, "path", out.Data.Path, err) || !readText(*data, "full_path", out.Data.FullPath, err)) {
      return err;
    }
  }
  return "";
}

std::string EncodeApiFileResults(const std::vector<ApiFileResult>& results) {
  if (results.empty()) {
    return "null";
  }
  encoding::JsonWriter w;
  w.BeginArray();
  for (const ApiFileResult& r : results) {
    w.BeginObject();
    w.Field("name", r.Name);
    // The nesting mirrors the structs, giving for example
    // [{"name":"CH1","api_result":{"success":true,"cmd":"","data":{"path":"a","full_path":"b"}}}].
    // Each BeginObject needs its EndObject, innermost first.
    w.Key("api_result");
    w.BeginObject();
    w.Field("success", r.APIResult.Success);
    w.Field("cmd", r.APIResult.Command);
    w.Key("data");
    w.BeginObject();
    w.Field("path", r.APIResult.Data.Path);
    w.Field("full_path", r.APIResult.Data.FullPath);
    w.EndObject();
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace api
