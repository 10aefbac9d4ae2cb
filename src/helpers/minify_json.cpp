// MinifyJSONFile, the snake-case key conversion, and the file operations they need.
#include "helpers/minify_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "helpers/fd.h"

namespace helpers {
namespace {

using nlohmann::json;

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathErrorText("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

}  // namespace

std::string PathErrorText(std::string_view op, const std::string& path, int errNo) {
  std::string reason = std::error_code(errNo, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + reason;
}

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

std::string ReadFileCapped(const std::string& path, size_t maxBytes, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return PathErrorText("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return PathErrorText("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return PathErrorText("read", path, EISDIR);
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return path + " is larger than " + std::to_string(maxBytes) + " bytes";
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathErrorText("read", path, errno);
    }
    if (n == 0) {
      return "";
    }
    // The file may grow while it is read; the bound holds whatever fstat said.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return path + " is larger than " + std::to_string(maxBytes) + " bytes";
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ReplaceFileContent(const std::string& path, std::string_view data) {
  namespace fs = std::filesystem;
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool keepMode = false;
  mode_t mode = 0;
  if (::stat(target.c_str(), &st) == 0) {
    keepMode = true;
    mode = st.st_mode & 07777;
  }
  static std::atomic<unsigned> counter{0};
  const fs::path t(target);
  const fs::path tmp = t.parent_path() / ("." + t.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                                          std::to_string(counter.fetch_add(1)));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return PathErrorText("open", path, errno);
  }
  std::string err = writeAll(fd.get(), data, path);
  if (err.empty() && keepMode && ::fchmod(fd.get(), mode) != 0) {
    err = PathErrorText("chmod", path, errno);
  }
  // Flushed before the rename, so that after a power cut the name holds either the old or the new content.
  if (err.empty() && ::fsync(fd.get()) != 0) {
    err = PathErrorText("sync", path, errno);
  }
  if (err.empty() && fd.Close() != 0) {
    err = PathErrorText("close", path, errno);
  }
  if (err.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = PathErrorText("rename", path, errno);
  }
  if (!err.empty()) {
    ::unlink(tmp.c_str());
  }
  return err;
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
  if (err = ReplaceFileContent(out, w.str()); !err.empty()) {
    return "error writing minified JSON to file: " + err;
  }
  return "";
}

}  // namespace helpers
