// Bounded JSON reading and the canonical writer; the rules are in the header.
#include "encoding/json_value.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace encoding {
namespace {

using nlohmann::json;

// Builds the value from the reader's events, refusing nesting deeper than kMaxJSONDepth and numbers without a
// finite value. Events arrive in input order, so the first fault in the text is the one reported.
class DomBuilder {
 public:
  DomBuilder(json& root, size_t size) : root_(root), size_(size) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string& literal) {
    if (!std::isfinite(v)) {
      error_ = NumberRangeText(literal);
      return false;
    }
    return put(v);
  }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(size_t) { return open(json::value_t::object); }
  bool key(std::string& k) {
    // A repeated key replaces the earlier value, as a map-based reader does.
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(size_t position, const std::string&, const Exception& ex) {
    error_ = ParseErrorText(ex, position, size_);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
      return &top.get_ref<json::array_t&>().back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t kind) {
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(place(kind));
    return true;
  }

  json& root_;
  size_t size_;
  std::vector<json*> stack_;  // open containers, innermost last
  json* slot_ = nullptr;      // the member the next value of an object goes to
  std::string error_;
};

void writeValue(JsonWriter& w, const json& v, size_t depth) {
  switch (v.type()) {
    case json::value_t::null:
      w.Null();
      return;
    case json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case json::value_t::number_integer:
      w.Double(static_cast<double>(v.get<json::number_integer_t>()));
      return;
    case json::value_t::number_unsigned:
      w.Double(static_cast<double>(v.get<json::number_unsigned_t>()));
      return;
    case json::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case json::value_t::array:
    case json::value_t::object:
      break;
    default:
      w.Fail("unsupported type: " + std::string(v.type_name()));
      w.Null();
      return;
  }
  if (depth >= kMaxJSONDepth) {
    w.Fail("exceeded max depth");
    w.Null();
    return;
  }
  if (v.is_array()) {
    w.BeginArray();
    for (const auto& e : v) {
      writeValue(w, e, depth + 1);
    }
    w.EndArray();
    return;
  }
  // Objects are maps ordered by std::string comparison, which is byte order.
  w.BeginObject();
  for (const auto& [k, e] : v.items()) {
    w.Key(k);
    writeValue(w, e, depth + 1);
  }
  w.EndObject();
}

}  // namespace

std::string ParseJSON(std::string_view text, nlohmann::json& out, ParseMode mode) {
  std::string repaired;
  if (!IsValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  json value;
  DomBuilder builder(value, text.size());
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json,
                         mode == ParseMode::WholeText);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!ok) {
    return builder.error().empty() ? "invalid JSON" : builder.error();
  }
  out = std::move(value);
  return "";
}

void WriteJSONValue(JsonWriter& w, const nlohmann::json& v) { writeValue(w, v, 0); }

const char* JSONKindName(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::null:
      return "null";
    default:
      return v.type_name();
  }
}

std::string ParseErrorText(const std::exception& ex, size_t position, size_t size) {
  // The reader counts the end of the input as one more byte read: an error past the last byte means the text
  // stopped in the middle of a value.
  if (position > size) {
    return "unexpected end of JSON input";
  }
  std::string_view what = ex.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing ..."
  if (const size_t p = what.find("] "); what.starts_with("[json.exception.") && p != std::string_view::npos) {
    what.remove_prefix(p + 2);
  }
  return std::string(what);
}

std::string NumberRangeText(std::string_view literal) {
  return "number " + std::string(literal) + " is out of the range of a real";
}

}  // namespace encoding
