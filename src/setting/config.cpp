// The configuration store: four layers (forced, environment, file, default) behind one lock, the YAML file
// reader, and the whole-file write-back.
#include "setting/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "helpers/file_io.h"
#include "setting/value_convert.h"

namespace setting {
namespace {

// Bounds for hostile files: nesting deeper than this, or more nodes than this (aliases can multiply a small file
// into billions of nodes), are not read.
constexpr int kMaxDepth = 64;
constexpr long kMaxNodes = 100000;
// The largest config.yml read: the agent's own is a few KiB.
constexpr size_t kMaxConfigBytes = 16u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::optional<Value> envValue(const std::string& key) {
  const char* v = std::getenv(upper(key).c_str());
  if (v == nullptr || *v == '\0') {
    return std::nullopt;  // an empty variable does not override
  }
  return Value{std::string(v)};
}

// A file value: a typed scalar, or a list kept as it is so that write-back does not lose it.
using FileValue = std::variant<Value, YAML::Node>;

// Counts nodes against the budget; false once it is spent.
bool spend(long& budget, long n = 1) {
  budget -= n;
  return budget >= 0;
}

// Number of nodes under `n`, stopping once the budget is spent.
bool countNodes(const YAML::Node& n, long& budget, int depth) {
  if (!spend(budget) || depth > kMaxDepth) {
    return false;
  }
  if (n.IsSequence() || n.IsMap()) {
    for (const auto& child : n) {
      if (n.IsMap()) {
        if (!countNodes(child.first, budget, depth + 1) || !countNodes(child.second, budget, depth + 1)) {
          return false;
        }
      } else if (!countNodes(child, budget, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

Value scalarValue(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  // "!" marks a quoted scalar; an explicit !!str also means text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return Value{text};
  }
  auto v = convert::ResolvePlainScalar(text);
  return v ? *v : Value{std::string()};
}

void flatten(const YAML::Node& map, const std::string& prefix, int depth, long& budget, bool& listsOff,
             std::map<std::string, FileValue>& out) {
  if (depth > kMaxDepth) {
    return;
  }
  for (const auto& kv : map) {
    if (!spend(budget)) {
      return;
    }
    if (!kv.first.IsScalar()) {
      continue;  // a list or mapping as a key names nothing we can read
    }
    const std::string name = lower(kv.first.Scalar());
    if (name.empty()) {
      continue;
    }
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      flatten(v, key, depth + 1, budget, listsOff, out);
    } else if (v.IsScalar()) {
      out[key] = scalarValue(v);
    } else if (v.IsSequence() && !listsOff) {
      // Lists are no setting of ours but are kept for the rewrite, as an independent copy: aliases are expanded
      // so the emitter never sees shared nodes. A list beyond the budget is dropped, and so are later ones.
      long listBudget = budget;
      if (countNodes(v, listBudget, depth + 1)) {
        budget = listBudget;
        out[key] = YAML::Clone(v);
      } else {
        listsOff = true;
      }
    }
    // Null values are left out: the key reads as unset and its default applies.
  }
}

// A text is written plainly unless YAML would read the plain form back as something else (a number, a boolean,
// null); then it is quoted. The emitter quotes on its own what cannot be plain at all (": ", "#", ...).
// Texts that older YAML readers (1.1: yes/no/on/off, timestamps, octal, sexagesimal) would take for something
// else are quoted too, so the file means the same to an operator's tools as to the program.
bool ambiguousForOtherReaders(const std::string& s) {
  static const char* const words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                      "NO", "on", "On",  "ON",  "off", "Off", "OFF", "=",  "<<"};
  for (const char* w : words) {
    if (s == w) {
      return true;
    }
  }
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
  }
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

void emitValue(YAML::Emitter& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    const auto back = convert::ResolvePlainScalar(*s);
    const auto* backText = back ? std::get_if<std::string>(&*back) : nullptr;
    if (backText == nullptr || *backText != *s || ambiguousForOtherReaders(*s)) {
      out << YAML::DoubleQuoted << *s;
    } else {
      out << *s;
    }
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out << static_cast<long long>(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    // A real stays a real in the file: 123 is written 123.0.
    std::string text;
    if (std::isnan(*d)) {
      text = ".nan";
    } else if (std::isinf(*d)) {
      text = *d > 0 ? ".inf" : "-.inf";
    } else {
      text = convert::FormatReal(*d);
      if (text.find('.') == std::string::npos) {
        text += ".0";
      }
    }
    out << text;
  } else {
    out << (std::get<bool>(v) ? "true" : "false");
  }
}

// The nested form of the write-back.
struct Tree {
  std::optional<FileValue> leaf;
  std::map<std::string, Tree> children;
};

// Inserts a dotted key; false when it collides with a key already placed (one is a prefix of the other).
bool insert(Tree& root, const std::string& key, const FileValue& v) {
  Tree* node = &root;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    const std::string seg = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (seg.empty()) {
      return false;
    }
    if (node->leaf) {
      return false;
    }
    auto [it, created] = node->children.try_emplace(seg);
    node = &it->second;
    if (dot == std::string::npos) {
      if (!created) {
        return false;
      }
      node->leaf = v;
      return true;
    }
    start = dot + 1;
  }
}

void emitTree(YAML::Emitter& out, const Tree& t) {
  out << YAML::BeginMap;
  for (const auto& [name, child] : t.children) {
    out << YAML::Key << name << YAML::Value;
    if (child.leaf) {
      if (const auto* v = std::get_if<Value>(&*child.leaf)) {
        emitValue(out, *v);
      } else {
        out << std::get<YAML::Node>(*child.leaf);
      }
    } else {
      emitTree(out, child);
    }
  }
  out << YAML::EndMap;
}

}  // namespace

struct Store::Impl {
  std::mutex mu;
  // All guarded by mu; keys are lower case.
  std::map<std::string, Value> forced;
  std::map<std::string, FileValue> file;
  std::map<std::string, Value> defaults;
  std::string path = "config.yml";

  // The value in force for `key` (already lower case), or nullopt. A list in the file is not a readable value
  // and does not hide the default.
  std::optional<Value> lookup(const std::string& key) const {
    if (auto it = forced.find(key); it != forced.end()) {
      return it->second;
    }
    if (auto env = envValue(key)) {
      return env;
    }
    if (auto it = file.find(key); it != file.end()) {
      if (const auto* v = std::get_if<Value>(&it->second)) {
        return *v;
      }
    }
    if (auto it = defaults.find(key); it != defaults.end()) {
      return it->second;
    }
    return std::nullopt;
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

std::string Store::GetString(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const auto v = impl_->lookup(lower(key));
  return v ? convert::ToString(*v) : std::string();
}

int64_t Store::GetInt(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const auto v = impl_->lookup(lower(key));
  return v ? convert::ToInt(*v) : 0;
}

double Store::GetFloat(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const auto v = impl_->lookup(lower(key));
  return v ? convert::ToFloat(*v) : 0.0;
}

bool Store::GetBool(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const auto v = impl_->lookup(lower(key));
  return v ? convert::ToBool(*v) : false;
}

bool Store::IsSet(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const std::string k = lower(key);
  return impl_->lookup(k).has_value() || impl_->file.count(k) > 0;
}

void Store::Set(std::string_view key, Value v) {
  std::lock_guard lock(impl_->mu);
  impl_->forced[lower(key)] = std::move(v);
}

void Store::SetDefault(std::string_view key, Value v) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[lower(key)] = std::move(v);
}

bool Store::ReadFile(const std::string& path, std::string& error) {
  std::lock_guard lock(impl_->mu);
  impl_->path = path;
  impl_->file.clear();
  std::string text;
  if (error = helpers::ReadFileCapped(path, kMaxConfigBytes, text, helpers::ReasonCase::AsSystem); !error.empty()) {
    return false;
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    error = std::string("While parsing config: ") + e.what();
    return false;
  }
  if (!root.IsMap()) {
    return true;  // empty, a list or a scalar at the top: nothing to read, the defaults apply
  }
  long budget = kMaxNodes;
  bool listsOff = false;
  try {
    flatten(root, "", 0, budget, listsOff, impl_->file);
  } catch (const std::exception&) {
    // A node the library cannot convert: whatever was read before it stays.
  }
  return true;
}

bool Store::WriteBack() {
  std::lock_guard lock(impl_->mu);
  // Every key with a value from any source, ranked by where its value comes from. When two keys collide (one
  // names a mapping the other needs as a value), the key set by the program wins; between file and default
  // keys the deeper one wins, since a scalar where a mapping belongs is the file's mistake.
  struct Entry {
    int rank;
    size_t depth;
    std::string key;
    FileValue value;
  };
  std::vector<Entry> entries;
  auto add = [&](const std::string& key) {
    const size_t depth = static_cast<size_t>(std::count(key.begin(), key.end(), '.'));
    if (auto it = impl_->forced.find(key); it != impl_->forced.end()) {
      entries.push_back({3, depth, key, it->second});
    } else if (auto env = envValue(key)) {
      entries.push_back({2, depth, key, *env});
    } else if (auto f = impl_->file.find(key); f != impl_->file.end()) {
      entries.push_back({1, depth, key, f->second});
    } else if (auto d = impl_->defaults.find(key); d != impl_->defaults.end()) {
      entries.push_back({1, depth, key, d->second});
    }
  };
  std::map<std::string, bool> keys;
  for (const auto& [k, v] : impl_->forced) {
    keys[k] = true;
  }
  for (const auto& [k, v] : impl_->file) {
    keys[k] = true;
  }
  for (const auto& [k, v] : impl_->defaults) {
    keys[k] = true;
  }
  for (const auto& [k, unused] : keys) {
    add(k);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.depth > b.depth;
  });
  Tree root;
  for (const auto& e : entries) {
    insert(root, e.key, e.value);
  }
  std::string content;
  try {
    YAML::Emitter out;
    emitTree(out, root);
    if (!out.good()) {
      return false;
    }
    content = std::string(out.c_str()) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  return helpers::ReplaceFile(impl_->path, content, helpers::FileMode::OwnerOnly()).empty();
}

std::string Store::FilePath() {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

void Store::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->forced.clear();
  impl_->file.clear();
  impl_->defaults.clear();
  impl_->path = "config.yml";
}

Store& Config() {
  static Store store;
  return store;
}

}  // namespace setting
