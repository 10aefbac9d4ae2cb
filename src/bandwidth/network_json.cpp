// Reading vnstat's JSON into models::NetworkInfo and writing the record again.
//
// The whole text is first checked by the bounded JSON reader; the record is then read by walking the checked
// text, so the totals can be kept as the bytes received (a counter above 2^53 must not turn into a rounded real)
// and everything else is read member by member, dropping what the record does not list.
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bandwidth/bandwidth.h"
#include "encoding/json_value.h"
#include "encoding/json_writer.h"

namespace bandwidth {
namespace {

// The four bytes JSON allows between tokens; std::isspace would accept more and depends on the
// locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A walk over text that the JSON reader has already accepted: no syntax checks are needed here.
class Walker {
 public:
  // The view is not owned: the text must outlive the walker and every slice handed to a callback.
  explicit Walker(std::string_view text) : t_(text) {}

  // May return the size of the text, so callers test the position before they read the byte there.
  size_t skipSpace(size_t p) const {
    while (p < t_.size() && isSpace(t_[p])) {
      ++p;
    }
    return p;
  }

  // The end of the string that starts at p (the quote).
  size_t stringEnd(size_t p) const {
    ++p;
    while (p < t_.size() && t_[p] != '"') {
      p += t_[p] == '\\' ? 2 : 1;
    }
    return p + 1;
  }

  // The end of the value that starts at p (iterative, so depth costs no stack).
  size_t valueEnd(size_t p) const {
    // There is no bounds check here: `p` must be at the first byte of a value, with spaces already
    // skipped.
    const char c = t_[p];
    if (c == '"') {
      return stringEnd(p);
    }
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (p < t_.size()) {
        const char d = t_[p];
        // Strings are jumped over whole, so brackets inside them are not counted: in {"a":"}"}
        // only the last brace brings the depth back to zero.
        if (d == '"') {
          p = stringEnd(p);
          continue;
        }
        // Both bracket kinds share one counter, which is enough because the reader has already
        // checked that they pair up.
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) {
            return p + 1;
          }
        }
        ++p;
      }
      return p;
    }
    // A number, true, false or null has no closing mark of its own, so it ends at a space, a
    // comma, a closing bracket or the end of the text.
    while (p < t_.size() && !isSpace(t_[p]) && t_[p] != ',' && t_[p] != '}' && t_[p] != ']') {
      ++p;
    }
    return p;
  }

  // Calls f(key, value) for each member of the object that starts at p; stops when f returns false.
  bool members(size_t p, const std::function<bool(const std::string&, std::string_view)>& f) const {
    // Steps past the opening brace; for an empty object the next byte is the closing one and `f`
    // is not called. A repeated key is passed on each time, in text order.
    p = skipSpace(p + 1);
    while (p < t_.size() && t_[p] != '}') {
      const size_t keyEnd = stringEnd(p);
      const std::string key = unquote(t_.substr(p, keyEnd - p));
      // The inner skipSpace lands on the colon, the + 1 steps over it and the outer one reaches
      // the value.
      size_t v = skipSpace(skipSpace(keyEnd) + 1);  // past the colon
      const size_t vEnd = valueEnd(v);
      // The value is passed as a slice of the walked text, not a copy, which lets the callback
      // turn it back into a position with offset().
      if (!f(key, t_.substr(v, vEnd - v))) {
        return false;
      }
      p = skipSpace(vEnd);
      if (p < t_.size() && t_[p] == ',') {
        p = skipSpace(p + 1);
      }
    }
    return true;
  }

  // Calls f(element) for each element of the array that starts at p; stops when f returns false.
  bool elements(size_t p, const std::function<bool(std::string_view)>& f) const {
    p = skipSpace(p + 1);
    while (p < t_.size() && t_[p] != ']') {
      const size_t vEnd = valueEnd(p);
      if (!f(t_.substr(p, vEnd - p))) {
        return false;
      }
      p = skipSpace(vEnd);
      if (p < t_.size() && t_[p] == ',') {
        p = skipSpace(p + 1);
      }
    }
    return true;
  }

  // The position of a value inside the walked text.
  size_t offset(std::string_view v) const { return static_cast<size_t>(v.data() - t_.data()); }

  // The text of a string literal with its escapes resolved.
  static std::string unquote(std::string_view literal) {
    // Without a backslash the content is just the bytes between the quotes, which spares most keys
    // a parser run; only literals with escapes go through the JSON reader.
    if (literal.find('\\') == std::string_view::npos) {
      return std::string(literal.substr(1, literal.size() - 2));
    }
    nlohmann::json v;
    encoding::ParseJSON(literal, v);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

 private:
  std::string_view t_;
};

// The first byte settles the kind in checked text. `v` must not be empty and must start at the
// value, not at a space.
const char* kindOf(std::string_view v) {
  switch (v.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Member names match whatever their case, as the record's readers on the other side expect.
bool sameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, byte by byte, so the result does not depend on the locale;
    // "RX" matches "rx".
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Fills the record from slices of the checked text. Every reader returns true to go on and false
// to stop; false passes up through members() and elements(), so the first failure ends the whole
// walk and its text stays in error_. A JSON null is accepted for any field read by object(),
// text() or integer() and leaves the target as it was.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : w_(text) {}
  const std::string& error() const { return error_; }

  bool top(std::string_view v, models::NetworkInfo& out) {
    if (isNull(v)) {
      return true;
    }
    if (v.front() != '{') {
      return fail(std::string("json: cannot unmarshal ") + kindOf(v) + " into value of type NetworkInfo");
    }
    return w_.members(w_.offset(v), [&](const std::string& k, std::string_view m) {
      if (sameKey(k, "dt")) {
        return text(m, "dt", out.Dt);
      }
      if (sameKey(k, "interfaces")) {
        return interfaces(m, out.Interfaces);
      }
      // Unknown members are skipped by returning true; false here would be taken as a failure.
      return true;
    });
  }

 private:
  // In checked text only null starts with this letter.
  static bool isNull(std::string_view v) { return v.front() == 'n'; }

  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  bool typeError(std::string_view v, const std::string& path, const char* type) {
    std::string kind = kindOf(v);
    // Numbers are quoted in the message, other kinds are only named: 1.5 for a year gives "json:
    // cannot unmarshal number 1.5 into field interfaces.created.date.year of type int64".
    if (kind == "number") {
      kind += " " + std::string(v);
    }
    return fail("json: cannot unmarshal " + kind + " into field " + path + " of type " + type);
  }
  bool object(std::string_view v, const std::string& path, const char* type,
              const std::function<bool(const std::string&, std::string_view)>& f) {
    if (isNull(v)) {
      return true;
    }
    if (v.front() != '{') {
      return typeError(v, path, type);
    }
    return w_.members(w_.offset(v), f);
  }

  bool text(std::string_view v, const std::string& path, std::string& out) {
    if (isNull(v)) {
      return true;
    }
    if (v.front() != '"') {
      return typeError(v, path, "string");
    }
    out = Walker::unquote(v);
    return true;
  }

  bool integer(std::string_view v, const std::string& path, int64_t& out) {
    if (isNull(v)) {
      return true;
    }
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole slice must be consumed: 12.0 and 1e3 stop early at the point or the exponent, and
    // 9223372036854775808 is out of range, so all three are type errors. `out` is written only
    // after this test.
    if (kindOf(v) != std::string_view("number") || ec != std::errc() || end != v.data() + v.size()) {
      return typeError(v, path, "int64");
    }
    out = n;
    return true;
  }

  bool date(std::string_view v, const std::string& path, models::NetworkDate& d) {
    return object(v, path, "date", [&](const std::string& k, std::string_view m) {
      if (sameKey(k, "year")) {
        return integer(m, path + ".year", d.Year);
      }
      if (sameKey(k, "month")) {
        return integer(m, path + ".month", d.Month);
      }
      if (sameKey(k, "day")) {
        return integer(m, path + ".day", d.Day);
      }
      return true;
    });
  }

  bool clock(std::string_view v, const std::string& path, models::NetworkClock& c) {
    return object(v, path, "time", [&](const std::string& k, std::string_view m) {
      if (sameKey(k, "hour")) {
        return integer(m, path + ".hour", c.Hour);
      }
      if (sameKey(k, "minute")) {
        return integer(m, path + ".minute", c.Minute);
      }
      return true;
    });
  }

  bool list(std::string_view v, const std::string& path, models::NetworkList& out) {
    if (isNull(v)) {
      // Null clears the list, while an empty array leaves a list that is present but empty;
      // writeList keeps the two apart as null and [].
      out.reset();
      return true;
    }
    if (v.front() != '[') {
      return typeError(v, path, "list");
    }
    out.emplace();
    return w_.elements(w_.offset(v), [&](std::string_view e) {
      // Each element is parsed into its own tree and kept whole, so members the record does not
      // know survive inside these lists.
      nlohmann::json value;
      const std::string err = encoding::ParseJSON(e, value);
      if (!err.empty()) {
        return fail(err);
      }
      out->push_back(std::move(value));
      return true;
    });
  }

  // The total as the bytes received, compacted, with the text escapes of our writer inside strings.
  static std::string compactRaw(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    size_t i = 0;
    while (i < v.size()) {
      const char c = v[i];
      // Only spaces between tokens get here, because strings are consumed whole below. Dropping
      // them cannot join two values: valid JSON always has a comma, colon or bracket between them.
      if (isSpace(c)) {
        ++i;
        continue;
      }
      if (c != '"') {
        // Digits are copied as they came: 9007199254740993 stays so, where a double would turn it
        // into 9007199254740992.
        out.push_back(c);
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < v.size() && v[end] != '"') {
        end += v[end] == '\\' ? 2 : 1;
      }
      encoding::AppendQuoted(out, Walker::unquote(v.substr(i, end + 1 - i)));
      i = end + 1;
    }
    return out;
  }

  bool traffic(std::string_view v, const std::string& path, models::NetworkTraffic& t) {
    return object(v, path, "traffic", [&](const std::string& k, std::string_view m) {
      if (sameKey(k, "total")) {
        // rx and tx are taken whatever their kind, since compactRaw only copies text; only `total`
        // itself must be an object or null.
        return object(m, path + ".total", "total", [&](const std::string& tk, std::string_view tv) {
          if (sameKey(tk, "rx")) {
            t.Total.Rx = compactRaw(tv);
          } else if (sameKey(tk, "tx")) {
            t.Total.Tx = compactRaw(tv);
          }
          return true;
        });
      }
      // The names serve both as keys to match and as the last part of the error path, for example
      // interfaces.traffic.hour.
      const std::pair<const char*, models::NetworkList*> lists[] = {
          {"fiveminute", &t.FiveMinute}, {"hour", &t.Hour}, {"day", &t.Day},
          {"month", &t.Month},           {"year", &t.Year}, {"top", &t.Top},
      };
      for (const auto& [name, target] : lists) {
        if (sameKey(k, name)) {
          return list(m, path + "." + name, *target);
        }
      }
      return true;
    });
  }

  bool iface(std::string_view v, models::NetworkInterface& i) {
    // The path carries no index, so an error in the second interface reads the same as one in the
    // first.
    const std::string path = "interfaces";
    return object(v, path, "interface", [&](const std::string& k, std::string_view m) {
      if (sameKey(k, "name")) {
        return text(m, path + ".name", i.Name);
      }
      if (sameKey(k, "alias")) {
        return text(m, path + ".alias", i.Alias);
      }
      if (sameKey(k, "created")) {
        return object(m, path + ".created", "created", [&](const std::string& ck, std::string_view cv) {
          if (sameKey(ck, "date")) {
            return date(cv, path + ".created.date", i.Created.Date);
          }
          if (sameKey(ck, "timestamp")) {
            return integer(cv, path + ".created.timestamp", i.Created.Timestamp);
          }
          return true;
        });
      }
      if (sameKey(k, "updated")) {
        return object(m, path + ".updated", "updated", [&](const std::string& uk, std::string_view uv) {
          if (sameKey(uk, "date")) {
            return date(uv, path + ".updated.date", i.Updated.Date);
          }
          if (sameKey(uk, "time")) {
            return clock(uv, path + ".updated.time", i.Updated.Time);
          }
          if (sameKey(uk, "timestamp")) {
            return integer(uv, path + ".updated.timestamp", i.Updated.Timestamp);
          }
          return true;
        });
      }
      if (sameKey(k, "traffic")) {
        return traffic(m, path + ".traffic", i.Traffic);
      }
      return true;
    });
  }

  bool interfaces(std::string_view v, std::optional<std::vector<models::NetworkInterface>>& out) {
    if (isNull(v)) {
      out.reset();
      return true;
    }
    if (v.front() != '[') {
      return typeError(v, "interfaces", "list");
    }
    out.emplace();
    return w_.elements(w_.offset(v), [&](std::string_view e) {
      // The entry is added before it is read, so a null element still yields an interface with its
      // default values. The reference stays valid because nothing is appended until iface returns.
      out->emplace_back();
      return iface(e, out->back());
    });
  }

  Walker w_;
  std::string error_;
};

void writeDate(encoding::JsonWriter& w, const models::NetworkDate& d) {
  w.BeginObject();
  w.Field("year", d.Year);
  w.Field("month", d.Month);
  w.Field("day", d.Day);
  w.EndObject();
}

void writeList(encoding::JsonWriter& w, const models::NetworkList& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : *l) {
    encoding::WriteJSONValue(w, v);
  }
  w.EndArray();
}

// The text made by compactRaw is already JSON, so it goes out through Raw; written as a string
// field, a counter would gain quotes.
void writeRaw(encoding::JsonWriter& w, const std::optional<std::string>& raw) {
  if (raw) {
    w.Raw(*raw);
  } else {
    w.Null();
  }
}

void writeInterface(encoding::JsonWriter& w, const models::NetworkInterface& i) {
  w.BeginObject();
  w.Field("name", i.Name);
  w.Field("alias", i.Alias);
  w.Key("created");
  w.BeginObject();
  w.Key("date");
  writeDate(w, i.Created.Date);
  w.Field("timestamp", i.Created.Timestamp);
  w.EndObject();
  w.Key("updated");
  w.BeginObject();
  w.Key("date");
  writeDate(w, i.Updated.Date);
  w.Key("time");
  w.BeginObject();
  w.Field("hour", i.Updated.Time.Hour);
  w.Field("minute", i.Updated.Time.Minute);
  w.EndObject();
  w.Field("timestamp", i.Updated.Timestamp);
  w.EndObject();
  w.Key("traffic");
  w.BeginObject();
  w.Key("total");
  w.BeginObject();
  w.Key("rx");
  writeRaw(w, i.Traffic.Total.Rx);
  w.Key("tx");
  writeRaw(w, i.Traffic.Total.Tx);
  w.EndObject();
  // The order of this table is the order of the keys in the reply.
  const std::pair<const char*, const models::NetworkList*> lists[] = {
      {"fiveminute", &i.Traffic.FiveMinute}, {"hour", &i.Traffic.Hour}, {"day", &i.Traffic.Day},
      {"month", &i.Traffic.Month},           {"year", &i.Traffic.Year}, {"top", &i.Traffic.Top},
  };
  for (const auto& [name, list] : lists) {
    w.Key(name);
    writeList(w, *list);
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string DecodeNetworkInfo(std::string_view input, models::NetworkInfo& out) {
  // Bytes that are not UTF-8 are read as U+FFFD; the walk runs over the same repaired text the reader checked.
  std::string repaired;
  if (!encoding::IsValidUTF8(input)) {
    repaired = encoding::ToValidUTF8(input);
    // `input` now points into `repaired`, which is declared outside this block so that it lives as
    // long as the walk.
    input = repaired;
  }
  nlohmann::json checked;
  if (std::string err = encoding::ParseJSON(input, checked); !err.empty()) {
    return err;
  }
  checked = nullptr;  // only the check was needed
  const size_t start = Walker(input).skipSpace(0);
  // Cuts off the spaces around the top value, since the decoder looks at its first byte. It
  // remains a slice of `input`, as offset() needs.
  const std::string_view value = input.substr(start, Walker(input).valueEnd(start) - start);
  // Decoding goes into a local record, so `out` keeps its old content when any member fails.
  models::NetworkInfo info;
  Decoder d(input);
  if (!d.top(value, info)) {
    return d.error();
  }
  out = std::move(info);
  return "";
}

bool EncodeNetworkInfo(const models::NetworkInfo& info, std::string& out, std::string& error) {
  encoding::JsonWriter w;
  w.BeginObject();
  w.Field("dt", info.Dt);
  w.Key("interfaces");
  if (!info.Interfaces) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& i : *info.Interfaces) {
      writeInterface(w, i);
    }
    w.EndArray();
  }
  w.EndObject();
  // The writer is asked once, after the last call, instead of after each field; on failure `out`
  // is left untouched.
  if (!w.ok()) {
    error = w.error();
    return false;
  }
  out = w.Take();
  return true;
}

}  // namespace bandwidth
