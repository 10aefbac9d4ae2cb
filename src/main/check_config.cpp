// The configuration part of `quorvex check`: the file read as the agent reads it, every key checked against the
// agent's key table.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <string_view>

#include "main/check.h"
#include "setting/config.h"
#include "setting/value_convert.h"

namespace cli {
namespace {

// Parses the file once and makes two passes over the tree, both adding failure lines to one list.
// The first, walk, joins nested names into dotted lower-case keys and looks them up in KnownKeys:
// a known key goes to checkValue, a prefix of known keys is descended into, and the rest is
// reported, with a suggestion when one is close. The second looks for the deployment values in the
// environment, then in the tree. A list still empty at the end becomes the single OK line.
enum class Kind { Text, Integer, Real, Boolean };

// The agent's keys and their types: the table of defaults and forced values, and the keys learnt at run time
// (the site lookup, the settings form) that have no default.
const std::map<std::string, Kind>& KnownKeys() {
  static const std::map<std::string, Kind> keys = [] {
    std::map<std::string, Kind> k;
    const auto kindOf = [](const setting::Value& v) {
      // The numbers are positions of the alternatives in setting::Value, so reordering that
      // variant would change the kinds here without a compile error.
      switch (v.index()) {
        case 1:
          return Kind::Integer;
        case 2:
          return Kind::Real;
        case 3:
          return Kind::Boolean;
        default:
          return Kind::Text;
      }
    };
    for (const auto& [key, value] : setting::DefaultKeys()) {
      k[key] = kindOf(value);
    }
    // Runs after the defaults, so a key in both tables takes the kind of its forced value.
    for (const auto& [key, value] : setting::ForcedKeys()) {
      k[key] = kindOf(value);
    }
    for (const char* key :
         {"local.ip", "local.ip-public", "monstats.ups.model", "monstats.nvr.base-url", "monstats.nvr.ip",
          "monstats.nvr.username", "monstats.nvr.password", "monstats.nvr.tipe", "monstats.nvr.login-url"}) {
      // emplace leaves a key already present alone, so a kind taken from the two tables wins over
      // Text.
      k.emplace(key, Kind::Text);
    }
    k.emplace("monstats.site-id", Kind::Real);
    return k;
  }();
  return keys;
}

// The values the agent cannot work without, and what each is.
constexpr std::pair<const char*, const char*> kDeploymentValues[] = {
    {"mqtt.server", "the address of the MQTT broker"},
    {"mqtt.password", "the broker password of this site"},
    {"monstats.api.url", "the address of the backend"},
};

std::string lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
  // UTF-8 text has such bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Relies on the map being sorted: the first key not below "monstats.nvr." starts with that prefix
// if any key does. The added dot keeps "mon" from counting as a group because of
// "monstats.site-id".
bool isGroup(const std::string& path) {
  const std::string prefix = path + ".";
  const auto& keys = KnownKeys();
  const auto it = keys.lower_bound(prefix);
  return it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Counts the single-character inserts, deletes and replacements that turn a into b, keeping one
// row of the table. After round i, row[j] is the distance from the first i characters of a to the
// first j of b; diag saves the upper-left cell before it is overwritten. "mqtt.sever" to
// "mqtt.server" gives 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known key closest to a misspelt one, when it is close enough to be the one meant.
std::string closestKey(const std::string& key) {
  std::string best;
  // With the strict comparison below, 3 admits at most two edits. On a tie the key first in sorted
  // order stays, and no match leaves the result empty.
  size_t bestDistance = 3;
  for (const auto& [known, kind] : KnownKeys()) {
    const size_t d = editDistance(key, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

// Whether a text reads as the store reads an integer: a sign, then decimal digits or a 0x, 0o or 0b number, and
// an optional fraction of zeros.
bool isInteger(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    t.remove_prefix(1);
  }
  // "5.0" goes on as "5", while "5." and "5.5" are refused.
  if (const size_t dot = t.find('.'); dot != std::string_view::npos) {
    const std::string_view frac = t.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) {
      return false;
    }
    t = t.substr(0, dot);
  }
  int base = 10;
  // The size test leaves a bare "0x" in base 10, where it fails at the x. "0x1F" loses its prefix
  // and reads as 31; "010" has no base letter and reads as decimal 10.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
  }
  if (base != 10) {
    t.remove_prefix(2);
  }
  if (t.empty()) {
    return false;
  }
  uint64_t v = 0;
  // The unsigned target makes from_chars refuse a second sign, as in "--5", and report a number
  // beyond 64 bits as an error. The pointer test refuses trailing text such as "12V".
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool isReal(std::string_view t) {
  // from_chars takes a leading minus but not a plus, so the plus is removed first.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
  }
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool isBoolean(const YAML::Node& node) {
  const std::string& t = node.Scalar();
  static constexpr std::string_view kWords[] = {"1", "t", "T", "TRUE",  "true",  "True",
                                                "0", "f", "F", "FALSE", "false", "False"};
  // Tested before the tag, so these words pass even in quotes. Other spellings must be plain and
  // resolve to a bool.
  if (std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords)) {
    return true;
  }
  if (node.Tag() == "!") {
    return false;  // quoted: read as text
  }
  const auto resolved = setting::convert::ResolvePlainScalar(t);
  return resolved && std::holds_alternative<bool>(*resolved);
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Integer:
      return "a whole number";
    case Kind::Real:
      return "a number";
    case Kind::Boolean:
      return "true or false";
    case Kind::Text:
      break;
  }
  return "a text";
}

void checkValue(const std::string& key, Kind kind, const YAML::Node& node, std::vector<CheckLine>& out) {
  if (node.IsMap() || node.IsSequence()) {
    out.push_back({false, "config.yml",
                   key + " holds " + (node.IsMap() ? "a group of keys" : "a list") + ", not " + kindName(kind)});
    return;
  }
  // A key left empty passes for every kind, and any scalar passes as text; an empty deployment
  // value is caught later by CheckConfigFile.
  if (node.IsNull() || kind == Kind::Text) {
    return;
  }
  const std::string& t = node.Scalar();
  const bool fits = kind == Kind::Integer ? isInteger(t) : kind == Kind::Real ? isReal(t) : isBoolean(node);
  if (!fits) {
    out.push_back({false, "config.yml",
                   key + " is \"" + t + "\", not " + kindName(kind) +
                       (kind == Kind::Integer || kind == Kind::Real ? " (the agent would read 0)"
                                                                    : " (the agent would read false)")});
  }
}

void walk(const YAML::Node& map, const std::string& prefix, std::vector<CheckLine>& out) {
  for (const auto& entry : map) {
    // A key that cannot be read as text becomes an empty name instead of throwing, and ends up
    // reported as unknown.
    const std::string name = lower(entry.first.as<std::string>(""));
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    const YAML::Node& value = entry.second;
    const auto& known = KnownKeys();
    if (const auto it = known.find(key); it != known.end()) {
      checkValue(key, it->second, value, out);
      continue;
    }
    // Reached only for keys that are not values themselves. An empty group is accepted, and an
    // unknown group gets one line without a look at its contents.
    if (isGroup(key)) {
      if (value.IsMap()) {
        walk(value, key, out);
      } else if (!value.IsNull()) {
        out.push_back({false, "config.yml", key + " holds a value, but it is a group of keys (" + key + ".*)"});
      }
      continue;
    }
    const std::string guess = closestKey(key);
    out.push_back({false, "config.yml",
                   "unknown key \"" + key + "\"" + (guess.empty() ? "" : " (did you mean \"" + guess + "\"?)")});
  }
}

}  // namespace

std::vector<CheckLine> CheckConfigFile(const std::string& path, const std::function<const char*(const char*)>& getenv) {
  std::vector<CheckLine> out;
  YAML::Node root;
  // BadFile derives from YAML::Exception, so its handler has to come first or an unreadable file
  // would be reported as invalid YAML.
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    out.push_back({false, "config.yml",
                   "cannot read " + path +
                       ": run the check in the agent's working folder (/var/lib/quorvex) as "
                       "its user (sudo -u quorvex)"});
    return out;
  } catch (const YAML::Exception& e) {
    out.push_back({false, "config.yml", "not valid YAML, the agent would not start: " + std::string(e.what())});
    return out;
  }
  // An empty file loads as null and passes here; its missing values are then reported by the loop
  // below.
  if (root.IsMap()) {
    walk(root, "", out);
  } else if (!root.IsNull()) {
    out.push_back({false, "config.yml", "holds no keys: its top level must be a group of keys"});
  }

  for (const auto& [key, what] : kDeploymentValues) {
    std::string env = key;
    std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::toupper(c); });
    // Only the case changes and the dots stay: "mqtt.server" is looked up as "MQTT.SERVER". An
    // empty variable does not count as set.
    if (const char* v = getenv(env.c_str()); v != nullptr && *v != '\0') {
      continue;
    }
    // Nodes are rebound with reset(): assigning one node to another would change the document.
    YAML::Node node;
    node.reset(root);
    std::string_view rest = key;
    while (node && node.IsMap() && !rest.empty()) {
      const size_t dot = rest.find('.');
      const std::string part(rest.substr(0, dot));
      YAML::Node next(YAML::NodeType::Undefined);
      // No break on a match: of names that differ only in case, the last one is used. Without a
      // match next stays undefined, which ends the outer loop.
      for (const auto& entry : node) {
        if (lower(entry.first.as<std::string>("")) == part) {
          next.reset(entry.second);
        }
      }
      node.reset(next);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    // Text left in rest means the path stopped early: with "mqtt: x" the node is a scalar, but
    // "server" was never found.
    if (!node || !node.IsScalar() || !rest.empty() || node.Scalar().empty()) {
      out.push_back({false, "config.yml", std::string(key) + " is not set: " + what});
    }
  }
  if (out.empty()) {
    out.push_back({true, "config.yml", "read from " + path + ", every key known, the deployment values set"});
  }
  return out;
}

}  // namespace cli
