// config.yml as the configuration store reads it at start-up, with the program's defaults registered, and the
// whole-file write-back that follows. The file is also edited by operators and by the web console.
//
// What must hold besides "no crash": a file that is not YAML is refused with an error and no value read from it;
// a file that is read is written back in a form that reads back to the same value for every setting (a value that
// is not UTF-8 comes back as it was or as UTF-8), and the file settles: a later write gives the same bytes (a
// restart changes nothing).
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "encoding/json_writer.h"
#include "fuzz_support.h"
#include "setting/config.h"
#include "setting/value_convert.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The dotted names of the scalar settings of a file the store wrote.
void keysOf(const YAML::Node& map, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& kv : map) {
    const std::string key = prefix.empty() ? kv.first.Scalar() : prefix + "." + kv.first.Scalar();
    if (kv.second.IsMap()) {
      keysOf(kv.second, key, out);
    } else if (kv.second.IsScalar()) {
      out.insert(key);
    }
  }
}

void withDefaults(setting::Store& s) {
  for (const auto& [key, value] : setting::DefaultKeys()) {
    s.SetDefault(key, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

// True when a mapping of the document names a key twice. Such a file is not YAML by the letter (keys are unique),
// yet the library reads it, taking one of the values; the write-back keeps both, and which one a later read takes
// is not promised. Values are compared only for files without.
bool hasDuplicateKeys(const YAML::Node& node, int depth = 0) {
  if (depth > 64) {
    return true;  // anchors can make the tree a graph: too deep to compare is not compared
  }
  if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
        return true;
      }
      if (hasDuplicateKeys(kv.second, depth + 1)) {
        return true;
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (hasDuplicateKeys(item, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

bool inputHasDuplicateKeys(std::string_view text) {
  try {
    return hasDuplicateKeys(YAML::Load(std::string(text)));
  } catch (const std::exception&) {
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = (fuzz::WorkDir() / "config.yml").string();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  writeFile(path, text);

  setting::Store first;
  withDefaults(first);
  std::string err;
  if (!first.ReadFile(path, err)) {
    FUZZ_CHECK(!err.empty(), text);
    for (const auto& [key, value] : setting::DefaultKeys()) {
      FUZZ_CHECK(first.GetString(key) == setting::convert::ToString(value), key);
    }
    return 0;
  }
  if (!first.WriteBack()) {
    return 0;  // nothing written: the file stays as it was
  }
  const std::string written = readFile(path);

  std::set<std::string> keys;
  for (const auto& [key, value] : setting::DefaultKeys()) {
    keys.insert(key);
  }
  try {
    const YAML::Node root = YAML::Load(written);
    FUZZ_CHECK(root.IsMap(), written);
    keysOf(root, "", keys);
  } catch (const std::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, "the written file is not YAML", written + "\n" + e.what());
  }

  setting::Store second;
  withDefaults(second);
  FUZZ_CHECK(second.ReadFile(path, err), written + "\n" + err);
  if (inputHasDuplicateKeys(text)) {
    return 0;
  }
  for (const std::string& key : keys) {
    // YAML text is UTF-8: a value with other bytes (a hand edit in a legacy code page) is written as it is where the
    // writer leaves it plain, and with U+FFFD in their place where it quotes it, once; the file then stays as it is.
    // The same holds for names: a name that came back with U+FFFD names no setting of the first read.
    if (key.find("\xEF\xBF\xBD") != std::string::npos) {
      continue;
    }
    if (!encoding::IsValidUTF8(first.GetString(key))) {
      FUZZ_CHECK(second.GetString(key) == first.GetString(key) || encoding::IsValidUTF8(second.GetString(key)), key);
      continue;
    }
    FUZZ_CHECK(second.GetString(key) == first.GetString(key),
               key + ": [" + first.GetString(key) + "] -> [" + second.GetString(key) + "]\n" + written);
  }
  // A name with an empty part ("a.: x") leaves an empty map in the first write that the second drops: the file
  // settles after one more write and then stays as it is.
  FUZZ_CHECK(second.WriteBack(), written);
  const std::string settled = readFile(path);
  setting::Store third;
  withDefaults(third);
  FUZZ_CHECK(third.ReadFile(path, err) && third.WriteBack(), settled + "\n" + err);
  FUZZ_CHECK(readFile(path) == settled, settled + "\n----\n" + readFile(path));
  return 0;
}
