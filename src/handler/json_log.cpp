// The JSON logs: in-place appends guarded by a per-file lock, with a full check only when the file is new to us
// or changed behind our back (see the header for the reasoning).
#include "handler/json_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/minify_json.h"
#include "models/record_json.h"

namespace handler {
namespace {

using nlohmann::json;

// What we last saw of a file we wrote. Any write by someone else changes the change time at least.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The system's text for an error number, in lower case like the rest of our error texts.
std::string reason(int errNo) { return helpers::ErrnoText(errNo); }

Stamp stampOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct LogFile {
  std::mutex mu;
  bool known = false;  // guarded by mu: the file is a valid array ending in "]" (or empty) as of `stamp`
  Stamp stamp;         // guarded by mu
};

LogFile& logFile(const std::string& name) {
  // Never destroyed: tasks may still append while the process exits.
  static auto* registryMu = new std::mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<LogFile>>;
  const std::string key = std::filesystem::path(name).lexically_normal().string();
  std::lock_guard lock(*registryMu);
  auto& slot = (*registry)[key];
  if (!slot) {
    slot = std::make_unique<LogFile>();
  }
  return *slot;
}

// Reads the file sequentially beside the JSON reader and compares it with the canonical text of what was read.
class FileMatcher {
 public:
  FileMatcher(int fd, off_t size) : fd_(fd), size_(size) {}

  void Match(std::string_view s) {
    while (same_ && !s.empty()) {
      if (pos_ == len_ && !fill()) {
        same_ = false;
        return;
      }
      const size_t n = std::min(s.size(), len_ - pos_);
      if (std::memcmp(buf_.data() + pos_, s.data(), n) != 0) {
        same_ = false;
        return;
      }
      pos_ += n;
      s.remove_prefix(n);
    }
  }
  bool Same() const { return same_; }
  // True when everything matched and nothing of the file is left over.
  bool MatchedAll() const { return same_ && pos_ == len_ && offset_ == size_; }

 private:
  bool fill() {
    if (offset_ >= size_) {
      return false;
    }
    ssize_t n;
    do {
      n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      return false;
    }
    offset_ += n;
    len_ = static_cast<size_t>(n);
    pos_ = 0;
    return true;
  }

  int fd_;
  off_t size_;
  off_t offset_ = 0;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t len_ = 0;
  size_t pos_ = 0;
  bool same_ = true;
};

// Reader events of the whole file: checks it is one array (the reader checks the syntax) and whether its bytes
// are exactly the canonical form: no white space, members unique, snake-case and in byte order, numbers and texts
// written as the canonical writer writes them.
class StoredFormCheck {
 public:
  StoredFormCheck(FileMatcher& m, size_t size) : m_(m), size_(size) {}

  bool null() {
    scalar("null", "null");
    return true;
  }
  bool boolean(bool v) {
    scalar(v ? "true" : "false", "bool");
    return true;
  }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const std::string& literal) {
    if (!std::isfinite(v)) {
      error_ = encoding::NumberRangeText(literal);
      return false;
    }
    return number(v);
  }
  bool string(std::string& v) {
    if (m_.Same()) {
      text_.clear();
      encoding::AppendQuoted(text_, v);
    }
    scalar(text_, "string");
    return true;
  }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(size_t) { return open(true); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (f.count++ > 0) {
      m_.Match(",");
    }
    if (m_.Same()) {
      if ((f.count > 1 && !(f.lastKey < k)) || helpers::toSnakeCase(k) != k) {
        m_.Match("\x01");  // never in the file: marks it not canonical
        return true;
      }
      f.lastKey = k;
      text_.clear();
      encoding::AppendQuoted(text_, k);
      text_.push_back(':');
      m_.Match(text_);
    }
    return true;
  }
  bool end_object() { return close("}"); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close("]"); }
  template <typename Exception>
  bool parse_error(size_t position, const std::string&, const Exception& ex) {
    error_ = encoding::ParseErrorText(ex, position, size_);
    return false;
  }

  const std::string& error() const { return error_; }
  const std::string& topKind() const { return top_; }
  size_t topCount() const { return topCount_; }

 private:
  struct Frame {
    bool object = false;
    size_t count = 0;  // elements or members so far
    std::string lastKey;
  };

  void beginValue(const char* kind) {
    if (frames_.empty()) {
      if (top_.empty()) {
        top_ = kind;
      }
      return;
    }
    Frame& f = frames_.back();
    if (!f.object && f.count++ > 0) {
      m_.Match(",");
    }
  }
  void scalar(std::string_view text, const char* kind) {
    beginValue(kind);
    m_.Match(text);
  }
  bool number(double v) {
    if (m_.Same()) {
      text_.clear();
      encoding::AppendDouble(text_, v);
    }
    beginValue("number");
    m_.Match(text_);
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= encoding::kMaxJSONDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    beginValue(object ? "object" : "array");
    m_.Match(object ? "{" : "[");
    frames_.push_back(Frame{object, 0, {}});
    return true;
  }
  bool close(const char* bracket) {
    if (frames_.size() == 1) {
      topCount_ = frames_.back().count;
    }
    frames_.pop_back();
    m_.Match(bracket);
    return true;
  }

  FileMatcher& m_;
  size_t size_;
  std::vector<Frame> frames_;
  std::string text_;
  std::string top_;  // kind of the top-level value
  size_t topCount_ = 0;
  std::string error_;
};

struct Validation {
  std::string readError;
  std::string decodeError;
  bool canonical = false;
  size_t topCount = 0;
};

Validation validate(int fd, off_t size) {
  Validation v;
  helpers::UniqueFd dupFd(::dup(fd));
  std::FILE* f = dupFd.valid() ? ::fdopen(dupFd.get(), "rb") : nullptr;
  if (f == nullptr) {
    v.readError = reason(errno);
    return v;
  }
  dupFd.release();  // the stream owns it now
  FileMatcher matcher(fd, size);
  StoredFormCheck check(matcher, static_cast<size_t>(size));
  bool ok = false;
  try {
    ok = json::sax_parse(f, &check, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    v.decodeError = e.what();
  }
  if (std::ferror(f)) {
    v.readError = reason(errno);
  }
  std::fclose(f);
  if (!v.decodeError.empty() || !v.readError.empty()) {
    return v;
  }
  if (!ok) {
    v.decodeError = check.error().empty() ? "invalid JSON" : check.error();
    return v;
  }
  if (check.topKind() != "array" && check.topKind() != "null") {
    v.decodeError = "cannot unmarshal " + check.topKind() + " into an array";
    return v;
  }
  v.canonical = check.topKind() == "array" && matcher.MatchedAll();
  v.topCount = check.topCount();
  return v;
}

// "" or why the bytes could not be read or written.
std::string preadAll(int fd, char* buf, size_t n, off_t at) {
  const int err = helpers::PreadAll(fd, buf, n, at);
  return err == 0 ? "" : err == helpers::kEndOfFile ? "unexpected end of file" : reason(err);
}

std::string pwriteAll(int fd, std::string_view data, off_t at) {
  const int err = helpers::PwriteAll(fd, data, at);
  return err == 0 ? "" : reason(err);
}

bool lastByteIs(int fd, off_t size, char c) {
  char b = 0;
  return size > 0 && preadAll(fd, &b, 1, size - 1).empty() && b == c;
}

// The offset of the last byte that is not JSON white space; -1 when there is none.
off_t lastNonSpace(int fd, off_t size, std::string& err) {
  char buf[4096];
  off_t end = size;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    if (err = preadAll(fd, buf, static_cast<size_t>(end - start), start); !err.empty()) {
      return -1;
    }
    for (off_t i = end - 1; i >= start; --i) {
      const char c = buf[i - start];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return i;
      }
    }
    end = start;
  }
  return -1;
}

// Where and how a record goes into the file.
struct Plan {
  bool rewrite = false;  // the whole array is written anew (in `list`)
  json list;
  off_t pos = 0;         // in place: the new bytes start here (the closing bracket, or 0 for an empty file)
  bool opening = false;  // in place: the file is empty, so the new bytes open the array
  bool comma = false;    // in place: the array already has elements
  bool stored = false;   // the file is empty or exactly in the stored form
};

std::string decodeError(const std::string& name, const std::string& cause) {
  return "error decoding JSON from file " + name + ": " + cause;
}
std::string readError(const std::string& name, const std::string& cause) {
  return "error reading from file " + name + ": read " + name + ": " + cause;
}
std::string writeError(const std::string& name, const std::string& cause) {
  return "error writing JSON data to file " + name + ": " + cause;
}

// Decides how to append to a file that we cannot trust as we left it. Returns "" or the error.
std::string planUntrusted(int fd, const std::string& name, off_t size, Plan& plan) {
  if (size == 0) {
    plan.opening = true;
    plan.stored = true;
    return "";
  }
  const Validation v = validate(fd, size);
  if (!v.readError.empty()) {
    return readError(name, v.readError);
  }
  if (v.canonical) {
    plan.pos = size - 1;
    plan.comma = v.topCount > 0;
    plan.stored = true;
    return "";
  }
  if (static_cast<uint64_t>(size) <= helpers::kMaxMinifyInput) {
    // Not in the stored form (or not readable as it stands): read it the way the full rewrite does, which also
    // takes bytes that are not UTF-8 inside texts.
    std::string content(static_cast<size_t>(size), '\0');
    if (std::string err = preadAll(fd, content.data(), content.size(), 0); !err.empty()) {
      return readError(name, err);
    }
    json list;
    if (std::string err = encoding::ParseJSON(content, list, encoding::ParseMode::WholeText); !err.empty()) {
      return decodeError(name, err);
    }
    if (!list.is_array() && !list.is_null()) {
      return decodeError(name, "cannot unmarshal " + std::string(encoding::JSONKindName(list)) + " into an array");
    }
    plan.rewrite = true;
    plan.list = list.is_null() ? json::array() : helpers::convertKeysToSnakeCase(list);
    return "";
  }
  if (!v.decodeError.empty()) {
    return decodeError(name, v.decodeError);
  }
  // Too large to rewrite: append in place after the elements as they stand.
  std::string err;
  const off_t last = lastNonSpace(fd, size, err);
  if (!err.empty()) {
    return readError(name, err);
  }
  plan.pos = last;
  plan.comma = v.topCount > 0;
  return "";
}

std::string appendLocked(LogFile& lf, const std::string& name, const std::function<std::string(std::string&)>& encode) {
  helpers::UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return "error opening file " + name + ": " + helpers::PathErrorText("open", name, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return readError(name, reason(errno));
  }
  const off_t size = st.st_size;
  Plan plan;
  if (lf.known && lf.stamp == stampOf(st) && (size == 0 || lastByteIs(fd.get(), size, ']'))) {
    plan.opening = size == 0;
    plan.pos = size == 0 ? 0 : size - 1;
    // A trusted non-empty file is an array; "[]" is the only one without elements.
    plan.comma = size > 2;
  } else {
    lf.known = false;
    if (std::string err = planUntrusted(fd.get(), name, size, plan); !err.empty()) {
      return err;
    }
    // Checked as it stands: a record that then fails to encode does not cost another full check.
    lf.stamp = stampOf(st);
    lf.known = plan.stored;
  }

  std::string record;
  if (std::string err = encode(record); !err.empty()) {
    return "error encoding JSON data: " + err;
  }
  lf.known = false;  // set again once the file is as we wrote it

  if (plan.rewrite) {
    encoding::JsonWriter w;
    w.Reserve(static_cast<size_t>(size) + record.size() + 2);
    w.BeginArray();
    for (const auto& e : plan.list) {
      encoding::WriteJSONValue(w, e);
    }
    w.Raw(record);
    w.EndArray();
    if (!w.ok()) {
      return "error encoding JSON data: " + w.error();
    }
    if (std::string err = helpers::ReplaceFile(name, w.str(), helpers::FileMode::KeepOr(0644), true); !err.empty()) {
      return writeError(name, err);
    }
    struct stat now {};
    if (::stat(name.c_str(), &now) == 0) {
      lf.stamp = stampOf(now);
      lf.known = true;
    }
    return "";
  }

  std::string data;
  data.reserve(record.size() + 2);
  data += plan.opening ? "[" : (plan.comma ? "," : "");
  data += record;
  data += ']';
  // The bytes from pos to the end, to put back if the write fails half way (a full disk).
  std::string tail(static_cast<size_t>(size - plan.pos), '\0');
  if (!tail.empty()) {
    if (std::string err = preadAll(fd.get(), tail.data(), tail.size(), plan.pos); !err.empty()) {
      return readError(name, err);
    }
  }
  if (std::string err = pwriteAll(fd.get(), data, plan.pos); !err.empty()) {
    pwriteAll(fd.get(), tail, plan.pos);
    if (::ftruncate(fd.get(), size) != 0) {
      QLOG("error restoring JSON log", name, reason(errno));
    }
    return writeError(name, "write " + name + ": " + err);
  }
  const off_t end = plan.pos + static_cast<off_t>(data.size());
  if (end < size && ::ftruncate(fd.get(), end) != 0) {
    // Only white space after the array is left over; the file is still one array.
    return writeError(name, "truncate " + name + ": " + reason(errno));
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) == 0) {
    lf.stamp = stampOf(now);
    lf.known = true;
  }
  return "";
}

std::string appendRecord(const std::string& name, const std::function<std::string(std::string&)>& encode) {
  LogFile& lf = logFile(name);
  std::lock_guard lock(lf.mu);
  return appendLocked(lf, name, encode);
}

std::string tryAppendRecord(const std::string& name, const std::function<std::string(std::string&)>& encode,
                            bool& busy) {
  LogFile& lf = logFile(name);
  std::unique_lock lock(lf.mu, std::try_to_lock);
  busy = !lock.owns_lock();
  return busy ? "" : appendLocked(lf, name, encode);
}

// The stored form of one record: read back and written canonically, so it is exactly what a full rewrite of the
// file would hold for it (numbers beyond 2^53 as reals, bytes that are not UTF-8 as U+FFFD, snake-case keys).
std::string canonicalRecord(std::string_view text, std::string& out) {
  json v;
  if (std::string err = encoding::ParseJSON(text, v); !err.empty()) {
    return err;
  }
  encoding::JsonWriter w;
  w.Reserve(text.size());
  encoding::WriteJSONValue(w, helpers::convertKeysToSnakeCase(v));
  if (!w.ok()) {
    return w.error();
  }
  out = w.Take();
  return "";
}

template <typename Write>
std::function<std::string(std::string&)> recordEncoder(Write write) {
  return [write](std::string& out) -> std::string {
    encoding::JsonWriter w;
    w.Reserve(1024);
    write(w);
    if (!w.ok()) {
      return w.error();
    }
    return canonicalRecord(w.str(), out);
  };
}

}  // namespace

std::string AppendDataToFileAllLog(const std::string& fileName, const models::UPSDataInfo& record) {
  return appendRecord(fileName, recordEncoder([&record](encoding::JsonWriter& w) {
                        models::WriteUPSDataInfo(w, record, models::MemberOrder::Alphabetical);
                      }));
}

std::string AppendDataToFileAllLog(const std::string& fileName, const models::MainControllerData& record) {
  return appendRecord(fileName, recordEncoder([&record](encoding::JsonWriter& w) {
                        models::WriteMainControllerData(w, record, models::MemberOrder::Alphabetical);
                      }));
}

std::string TryAppendDataToFileAllLog(const std::string& fileName, const models::UPSDataInfo& record, bool& busy) {
  return tryAppendRecord(fileName, recordEncoder([&record](encoding::JsonWriter& w) {
                           models::WriteUPSDataInfo(w, record, models::MemberOrder::Alphabetical);
                         }),
                         busy);
}

std::string TryAppendDataToFileAllLog(const std::string& fileName, const models::MainControllerData& record,
                                      bool& busy) {
  return tryAppendRecord(fileName, recordEncoder([&record](encoding::JsonWriter& w) {
                           models::WriteMainControllerData(w, record, models::MemberOrder::Alphabetical);
                         }),
                         busy);
}

std::string AppendDataToFileAllLog(const std::string& fileName, std::string_view recordJson) {
  return appendRecord(fileName, [recordJson](std::string& out) { return canonicalRecord(recordJson, out); });
}

std::mutex& JsonLogMutex(const std::string& fileName) { return logFile(fileName).mu; }

std::string EmptyFile(const std::string& name) {
  helpers::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) {
    return helpers::PathErrorText("open", name, errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return helpers::PathErrorText("truncate", name, errno);
  }
  helpers::Print("File " + name + " has been emptied.\n");
  return "";
}

std::string removeFileLog(const std::string& name) {
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) {
    return "";
  }
  const std::string err = helpers::PathErrorText("remove", name, errno);
  QLOG("Error removing file:", err);
  return err;
}

}  // namespace handler
