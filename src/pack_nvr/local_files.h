// The local files the task dispatcher answers with: the last lines of a log (task_check_log, task_check_log_daily)
// and the media files of the working folder (check_file). Reads are bounded: a tail keeps at most its lines of at
// most kMaxLineBytes each, a folder walk keeps no recursion on the thread's stack.
// Any thread may call these; they share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pack_nvr {

// Lines of a log that task_check_log answers with.
inline constexpr size_t kCheckLogLines = 1000;

// The last kCheckLogLines lines of a file joined with "\n"; "" and an error text on failure (printed here as well).
std::string checkLog(const std::string& path, std::string& error);

// The last n lines of an open file, in order. A line ends at "\n" (a "\r" before it is dropped); the last line
// needs none. A line longer than 64 KiB is an error ("bufio.Scanner: token too long"). Memory stays bounded by
// n lines of at most 64 KiB each.
std::vector<std::string> tail(std::FILE* f, size_t n, std::string& error);
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct FileInfo {
  std::string FileName;    // "file_name": base name
  std::string LastUpdate;  // "last_update": local "2006-01-02 15:04:05 MST-07:00"
  int64_t mtime = 0;       // seconds since the epoch, for ordering
};

// Media files under `dir` (recursive, each directory's entries in name order, symbolic links not followed),
// sorted by modification second, oldest first. Stops at the first entry that cannot be read, with its error.
std::vector<FileInfo> listMediaFiles(const std::string& dir, std::string& error);

// True when the lower-cased path ends with one of the media suffixes ("jpg" without a dot: any name ending in jpg).
bool isValidMediaFile(const std::string& path);

// The JSON of a media list, indented by two blanks per level ("null" for an empty list).
std::string MediaListJSON(const std::vector<FileInfo>& files);

}  // namespace pack_nvr
