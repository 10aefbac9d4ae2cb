// The program log's file, the files the housekeeping keeps in existence, and the incremental daily split.
#include "handler/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"

namespace handler {
namespace {

// Serialises InitLog, CheckFileExist and SetupLogFiles whoever calls them.
std::mutex g_files_mutex;

std::string pathError(const char* op, const std::string& path, int err) {
  return helpers::PathErrorText(op, path, err, helpers::ReasonCase::AsSystem);
}

bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first YYYY/MM/DD in the line as "YYYY-MM-DD", or "" when it has none.
std::string findLineDate(std::string_view line) {
  static constexpr const char* kShape = "dddd/dd/dd";
  constexpr size_t kLen = 10;
  for (size_t i = 0; i + kLen <= line.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kLen && match; ++k) {
      match = kShape[k] == 'd' ? isDigit(line[i + k]) : line[i + k] == '/';
    }
    if (match) {
      std::string date(line.substr(i, kLen));
      date[4] = '-';
      date[7] = '-';
      return date;
    }
  }
  return "";
}

// Only paths of this exact shape are ever truncated on the word of the state file.
bool isDailyLogPath(const std::string& p) {
  static constexpr const char* kShape = "logs/dddd-dd-dd.log";
  if (p.size() != std::strlen(kShape)) {
    return false;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(p[i]) : p[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// ---- where the split stopped -------------------------------------------------------------------------------

// Identity of the split program log: device and inode, plus a hash of its first bytes, because a file that is
// removed and recreated at midnight may well get the same inode back.
struct SplitState {
  bool valid = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;  // just after the last whole line copied
  uint64_t head_len = 0;
  uint64_t head_hash = 0;
  // Daily files written by a run that has not finished, with their sizes before it.
  std::vector<std::pair<std::string, uint64_t>> pending;
};

constexpr const char* kStateMagic = "quorvex-split 1";
constexpr uint64_t kHeadBytes = 4096;

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h = (h ^ c) * 1099511628211ULL;
  }
  return h;
}

// Hash of the first `len` bytes of the open file; false when they cannot be read.
bool headHash(int fd, uint64_t len, uint64_t& hash) {
  std::string buf(len, '\0');
  if (helpers::PreadAll(fd, buf.data(), buf.size(), 0) != 0) {
    return false;
  }
  hash = fnv1a(buf);
  return true;
}

SplitState loadState() {
  SplitState s;
  std::ifstream in(kSplitStatePath);
  std::string line;
  if (!std::getline(in, line) || line != kStateMagic) {
    return s;
  }
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "file") {
      if (!(ls >> s.dev >> s.ino >> s.offset >> s.head_len >> s.head_hash)) {
        return SplitState{};
      }
      s.valid = true;
    } else if (word == "pending") {
      uint64_t size = 0;
      std::string path;
      if (!(ls >> size >> path) || !isDailyLogPath(path)) {
        return SplitState{};
      }
      s.pending.emplace_back(path, size);
    }
  }
  return s;
}

// Replaces the state file whole (written beside it, synced, renamed). Returns "" or the error.
std::string saveState(const SplitState& s) {
  std::string text = std::string(kStateMagic) + "\n";
  if (s.valid) {
    text += fmt::format("file {} {} {} {} {}\n", s.dev, s.ino, s.offset, s.head_len, s.head_hash);
  }
  for (const auto& [path, size] : s.pending) {
    text += fmt::format("pending {} {}\n", size, path);
  }
  return helpers::ReplaceFile(kSplitStatePath, text, helpers::FileMode::Created(0644), false,
                              helpers::ReasonCase::AsSystem);
}

// Takes back what an unfinished run appended: each daily file is cut to its size before that run.
void rollBack(const std::vector<std::pair<std::string, uint64_t>>& pending) {
  for (const auto& [path, size] : pending) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > size) {
      if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        QLOG("Error creating/opening output file:", pathError("truncate", path, errno));
      }
    }
  }
}

// ---- the split itself --------------------------------------------------------------------------------------

// One daily file open for the length of a run; lines are gathered and written in blocks.
struct DailyOut {
  helpers::UniqueFd fd;
  std::string open_error;
  uint64_t size = 0;  // bytes in the file as far as this run knows
  std::string buf;
  size_t buf_lines = 0;
  bool written = false;
  bool parked = false;  // closed for now to stay under kMaxOpenDaily; reopened on its next line
};

// Daily files open at once. Continuation lines may carry any date, so a run can meet many; descriptors are finite.
constexpr size_t kMaxOpenDaily = 32;

class Splitter {
 public:
  Splitter(int in_fd, SplitState& state) : in_fd_(in_fd), state_(state) {}
  // Copies the whole lines in [start, end); false when the run was abandoned (nothing of it stays).
  bool run(uint64_t start, uint64_t end) {
    committed_ = start;
    uint64_t read_pos = start;
    uint64_t buf_pos = start;  // file offset of carry_[0]
    std::string carry;
    bool skipping = false;  // inside a line longer than kMaxLogLine: drop it up to its line break
    // Small enough to come from the allocator's pool again each minute rather than be mapped anew (a large
    // buffer, once freed, makes the allocator keep that much resident for good), and only when there is news.
    constexpr size_t kChunkBytes = 64 * 1024;
    std::unique_ptr<char[]> chunk;
    while (read_pos < end) {
      if (!chunk) {
        chunk.reset(new char[kChunkBytes]);
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, end - read_pos));
      const ssize_t n = ::pread(in_fd_, chunk.get(), want, static_cast<off_t>(read_pos));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        QLOG("Error reading input file:", n < 0 ? pathError("read", kAllLogPath, errno) : "unexpected end of file");
        break;
      }
      read_pos += static_cast<uint64_t>(n);
      carry.append(chunk.get(), static_cast<size_t>(n));
      size_t line_start = 0;
      for (size_t nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', line_start)) {
        if (skipping) {
          skipping = false;
        } else if (!line(std::string_view(carry).substr(line_start, nl - line_start))) {
          return false;
        }
        line_start = nl + 1;
        committed_ = buf_pos + line_start;
      }
      carry.erase(0, line_start);
      buf_pos += line_start;
      if (!skipping && carry.size() > kMaxLogLine) {
        QLOG("Error reading input file:", "bufio.Scanner: token too long");
        skipping = true;
      }
      if (skipping) {
        buf_pos += carry.size();
        carry.clear();
      }
    }
    for (auto& [path, out] : outs_) {
      flush(out);
      // On disk before the state says these lines are done.
      if (out.fd.valid() && out.written) {
        ::fdatasync(out.fd.get());
      }
    }
    return true;
  }

  uint64_t committed() const { return committed_; }

 private:
  bool line(std::string_view text) {
    if (text.size() > kMaxLogLine) {
      QLOG("Error reading input file:", "bufio.Scanner: token too long");
      return true;
    }
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    const std::string date = findLineDate(text);
    if (date.empty()) {
      return true;
    }
    DailyOut* out = output("logs/" + date + ".log");
    if (out == nullptr) {
      return false;
    }
    out->buf.append(text);
    out->buf.push_back('\n');
    ++out->buf_lines;
    if (out->buf.size() >= (256u << 10)) {
      flush(*out);
    }
    return true;
  }

  // The daily file for `path`, opened on its first line. Its size before this run is put into the state file
  // before anything is written to it; when that is impossible the run is abandoned (nullptr).
  DailyOut* output(const std::string& path) {
    if (last_ != nullptr && last_path_ == path) {
      return last_;
    }
    auto it = outs_.find(path);
    if (it == outs_.end()) {
      DailyOut out;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        out.size = static_cast<uint64_t>(st.st_size);
      }
      state_.pending.emplace_back(path, out.size);
      const std::string err = saveState(state_);
      if (!err.empty()) {
        QLOG("Error saving log split state:", err);
        abandon();
        return nullptr;
      }
      it = outs_.emplace(path, std::move(out)).first;
      open(path, it->second);
    } else if (it->second.parked) {
      open(path, it->second);
    }
    last_path_ = path;
    last_ = &it->second;
    return last_;
  }

  void open(const std::string& path, DailyOut& out) {
    if (open_count_ >= kMaxOpenDaily) {
      for (auto& [p, other] : outs_) {
        if (other.fd.valid()) {
          flush(other);
          if (other.written) {
            ::fdatasync(other.fd.get());
          }
          other.fd.reset();
          other.parked = true;
        }
      }
      open_count_ = 0;
    }
    out.parked = false;
    out.fd = _openLogFile(path, out.open_error);
    if (!out.fd.valid()) {
      QLOG("Error creating/opening output file:", out.open_error);
      return;
    }
    ++open_count_;
  }

  void flush(DailyOut& out) {
    if (out.buf.empty()) {
      return;
    }
    std::string err = out.open_error;
    if (out.fd.valid()) {
      // Whatever a failed write left of the block is cut off again below.
      out.written = true;
      if (const int writeErr = helpers::WriteAll(out.fd.get(), out.buf); writeErr != 0) {
        err = helpers::ErrnoText(writeErr, helpers::ReasonCase::AsSystem);
      }
      if (err.empty()) {
        out.size += out.buf.size();
      } else if (::ftruncate(out.fd.get(), static_cast<off_t>(out.size)) != 0) {
        // A half-written block must not stay behind as a broken line.
        QLOG("Error writing to output file:", std::strerror(errno));
      }
    }
    if (!err.empty()) {
      for (size_t i = 0; i < out.buf_lines; ++i) {
        QLOG("Error writing to output file:", err);
      }
    }
    out.buf.clear();
    out.buf_lines = 0;
  }

  // Takes back everything this run wrote; the lines are copied by a later run.
  void abandon() {
    for (auto& [path, out] : outs_) {
      out.buf.clear();
      out.buf_lines = 0;
    }
    std::vector<std::pair<std::string, uint64_t>> before;
    for (const auto& [path, out] : outs_) {
      for (const auto& [p, size] : state_.pending) {
        if (p == path) {
          before.emplace_back(p, size);
        }
      }
    }
    rollBack(before);
  }

  int in_fd_;
  SplitState& state_;
  std::map<std::string, DailyOut> outs_;
  std::string last_path_;
  DailyOut* last_ = nullptr;
  size_t open_count_ = 0;
  uint64_t committed_ = 0;
};

}  // namespace

helpers::UniqueFd _openLogFile(const std::string& path, std::string& error, int* errNo) {
  helpers::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int err = errno;
    error = pathError("open", path, err);
    if (errNo != nullptr) {
      *errNo = err;
    }
  }
  return fd;
}

std::string InitLog() {
  std::lock_guard lock(g_files_mutex);
  std::string error;
  int err_no = 0;
  helpers::UniqueFd fd = _openLogFile(kAllLogPath, error, &err_no);
  if (!fd.valid()) {
    QLOG("error :", error);
    if (err_no == ENOENT) {
      if (::mkdir(kLogDir, 0755) != 0 && errno != EEXIST) {
        QLOG("error :", pathError("mkdir", kLogDir, errno));
      }
      error.clear();
      fd = _openLogFile(kAllLogPath, error);
      if (!fd.valid()) {
        QLOG("error :", error);
      }
    }
  }
  if (fileMissing(kScheduleLogPath)) {
    const helpers::UniqueFd s(::open(kScheduleLogPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!s.valid()) {
      const std::string err = pathError("open", kScheduleLogPath, errno);
      helpers::Println("Error creating log file:", err);
      return err;
    }
  }
  if (!fd.valid()) {
    // Lines on standard error (the service journal) rather than nowhere until a later call opens the file.
    helpers::log::SetOutputFd(STDERR_FILENO);
    return error;
  }
  helpers::log::SetOutputFd(fd.release());  // the log owns it from here
  return "";
}

std::string createLogFile(const std::string& path) {
  if (const helpers::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); !fd.valid()) {
    if (errno == EEXIST) {
      return "";
    }
    return "error creating log file: " + pathError("open", path, errno);
  }
  if (::chmod(path.c_str(), 0644) != 0) {
    return "error setting file permissions: " + pathError("chmod", path, errno);
  }
  return "";
}

std::string DailyLogPath(helpers::TimePoint t) { return "logs/" + helpers::FormatLocal(t, "%Y-%m-%d") + ".log"; }

void CheckFileExist() {
  std::lock_guard lock(g_files_mutex);
  auto ensure = [](const std::string& path) {
    if (!fileMissing(path)) {
      return false;
    }
    const std::string err = createLogFile(path);
    if (!err.empty()) {
      helpers::Println(err);
      return false;
    }
    return true;
  };
  ensure(DailyLogPath(helpers::Now()));
  ensure(kAllLogPath);
  if (ensure(kErrorFilePath)) {
    const std::string err = helpers::NvrLog("Nvr Log file created", kErrorFilePath);
    if (!err.empty()) {
      helpers::Println(err);
    }
  }
  ensure(kMicroControllerLogPath);
  ensure(kUpsLogPath);
  ensure(kTestUpsLogPath);
}

void SetupLogFiles() {
  std::lock_guard lock(g_files_mutex);
  const helpers::UniqueFd input(::open(kAllLogPath, O_RDONLY | O_CLOEXEC));
  const int in_fd = input.get();
  if (in_fd < 0) {
    QLOG("Error opening input file:", pathError("open", kAllLogPath, errno));
    return;
  }
  struct stat st {};
  if (::fstat(in_fd, &st) != 0) {
    QLOG("Error opening input file:", pathError("stat", kAllLogPath, errno));
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);

  SplitState state = loadState();
  const bool had_pending = !state.pending.empty();
  uint64_t start = 0;
  bool same_file = false;
  if (state.valid && state.dev == static_cast<uint64_t>(st.st_dev) && state.ino == static_cast<uint64_t>(st.st_ino) &&
      state.offset <= size && state.head_len <= size) {
    uint64_t hash = 0;
    same_file = headHash(in_fd, state.head_len, hash) && hash == state.head_hash;
  }
  if (same_file) {
    // An unfinished run is redone from the same offset, so what it appended is taken back first. For a log
    // that has been replaced since, its lines cannot be read again: what it wrote stays.
    rollBack(state.pending);
    start = state.offset;
  }
  state.pending.clear();

  SplitState next = state;
  next.valid = true;
  next.dev = static_cast<uint64_t>(st.st_dev);
  next.ino = static_cast<uint64_t>(st.st_ino);
  next.offset = start;
  if (!same_file) {
    next.head_len = 0;
    next.head_hash = fnv1a("");
  }

  Splitter splitter(in_fd, next);
  const bool finished = splitter.run(start, size);
  if (!finished) {
    return;
  }
  next.pending.clear();
  next.offset = splitter.committed();
  next.head_len = std::min(next.offset, kHeadBytes);
  if (!headHash(in_fd, next.head_len, next.head_hash)) {
    next.head_len = 0;
    next.head_hash = fnv1a("");
  }
  if (had_pending || !same_file || next.offset != start) {
    const std::string err = saveState(next);
    if (!err.empty()) {
      QLOG("Error saving log split state:", err);
    }
  }
  helpers::Println("Log files split by date successfully.");
}

}  // namespace handler
