// The local files the task dispatcher answers with: the tail of a log, and the media files of the working folder.
#include "pack_nvr/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

#include "encoding/json_writer.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"

namespace pack_nvr {
namespace {

// "2006-01-02 15:04:05 MST-07:00" in local time.
std::string mediaTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so the parts are taken from the absolute value: -12600 gives 3
  // hours and 30 minutes, printed as -03:30.
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

}  // namespace

// Reads the stream from its current position to the end and keeps a sliding window of the last `n`
// lines, so a long file does not pile up in memory. On failure it sets `error` and returns
// nothing; it does not clear `error`, and closing `f` is left to the caller.
std::vector<std::string> tail(std::FILE* f, size_t n, std::string& error) {
  std::deque<std::string> lines;
  std::string cur;
  bool pending = false;  // bytes of an unfinished line have been read
  char buf[64 * 1024];
  auto finish = [&] {
    // Drops one CR, so lines ending in CR LF and in LF come out alike.
    if (!cur.empty() && cur.back() == '\r') {
      cur.pop_back();
    }
    lines.push_back(std::move(cur));
    // A moved-from string has unspecified content, so it is cleared before the next line is
    // gathered.
    cur.clear();
    if (lines.size() > n) {
      lines.pop_front();
    }
    pending = false;
  };
  for (;;) {
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      // The longest accepted line has kMaxLineBytes - 1 bytes, a CR included. One longer line
      // anywhere fails the whole read, even if it would have slid out of the window.
      if (cur.size() + 1 >= kMaxLineBytes) {
        error = "bufio.Scanner: token too long";
        return {};
      }
      cur.push_back(buf[i]);
      pending = true;
    }
    // A short read means end of file or an error, and ferror decides which. A file of exactly 64
    // KiB takes a second read that returns 0.
    if (got < sizeof buf) {
      if (std::ferror(f) != 0) {
        error = helpers::PathErrorText("read", "file", errno);
        return {};
      }
      break;
    }
  }
  // Counts a last line without a line feed; "a\nb" and "a\nb\n" both give two lines.
  if (pending) {
    finish();
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

// Returns the last kCheckLogLines lines joined by line feeds, with none at the end. An empty file
// also returns "", so callers must look at `error` to recognise a failure.
std::string checkLog(const std::string& path, std::string& error) {
  error.clear();
  helpers::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // If fdopen fails, `fd` still owns the descriptor and closes it.
  std::FILE* f = fd.valid() ? ::fdopen(fd.get(), "rb") : nullptr;
  if (f == nullptr) {
    error = helpers::PathErrorText("open", path, errno);
    helpers::Println("Error opening file:", error);
    return "";
  }
  fd.release();  // the stream owns it now
  std::string err;
  const auto lines = tail(f, kCheckLogLines, err);
  std::fclose(f);
  if (!err.empty()) {
    // A directory opens but cannot be read.
    error = err;
    helpers::Println("Error reading file:", error);
    return "";
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
    }
    out += lines[i];
  }
  return out;
}

bool isValidMediaFile(const std::string& path) {
  static const char* const kSuffixes[] = {".mp4",  ".jpeg", "jpg",   ".png", ".gif",  ".avi",  ".mkv", ".mov",
                                          ".wmv",  ".flv",  ".webm", ".mpg", ".mpeg", ".m4v",  ".3gp", ".3g2",
                                          ".m2v",  ".m2ts", ".mts",  ".vob", ".divx", ".xvid", ".asf", ".rm",
                                          ".rmvb", ".dat",  ".f4v",  ".m2p", ".mpe",  ".mpv",  ".ogv", ".qt"};
  // Only this copy is lower-cased, so "A.MP4" matches while the caller's path keeps its spelling.
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](const char* s) {
    const size_t len = std::strlen(s);
    return lower.size() >= len && lower.compare(lower.size() - len, len, s) == 0;
  });
}

std::vector<FileInfo> listMediaFiles(const std::string& dir, std::string& error) {
  error.clear();
  std::vector<FileInfo> out;
  // Depth-first in name order, with an explicit stack: a deep tree cannot exhaust the thread's stack.
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    const std::string path = stack.back();
    stack.pop_back();
    struct stat st {};
    // lstat does not follow links: a linked folder is not entered, which rules out loops, and a
    // link with a media suffix is listed with its own time. If `dir` itself is a link, it is not
    // walked either. One failing entry discards the whole listing.
    if (::lstat(path.c_str(), &st) != 0) {
      error = helpers::PathErrorText("lstat", path, errno);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      if (isValidMediaFile(path)) {
        // Only the base name is kept, so equal names from different subfolders look the same in
        // the list.
        const size_t slash = path.rfind('/');
        out.push_back({slash == std::string::npos ? path : path.substr(slash + 1), mediaTime(st.st_mtime),
                       static_cast<int64_t>(st.st_mtime)});
      }
      continue;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      error = helpers::PathErrorText("open", path, errno);
      return {};
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Following "." or ".." would make the walk endless or lead it out of `dir`.
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    // Pushed in reverse so the first name is visited first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      stack.push_back(path == "/" ? "/" + *it : path + "/" + *it);
    }
  }
  // Oldest first; the stable sort leaves files with the same second in walk order.
  std::stable_sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.mtime < b.mtime; });
  return out;
}

// An empty list is written as null, not as []. The numeric mtime serves the sorting and is not
// written.
std::string MediaListJSON(const std::vector<FileInfo>& files) {
  if (files.empty()) {
    return "null";
  }
  std::string out = "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out += "  {\n    \"file_name\": ";
    encoding::AppendQuoted(out, files[i].FileName);
    out += ",\n    \"last_update\": ";
    encoding::AppendQuoted(out, files[i].LastUpdate);
    // The comma goes after every element but the last, as JSON allows no trailing one.
    out += i + 1 < files.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

}  // namespace pack_nvr
