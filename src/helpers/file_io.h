// The agent's small file operations, written once: the error texts of a failed step, writing and reading a whole
// buffer, reading a file under a cap, and replacing a file durably. Every descriptor opened here is held by
// UniqueFd (helpers/fd.h) and is close-on-exec.
//
// A replaced file is written to a new file beside it ("<name>.tmp"), flushed to disk, renamed over the old name,
// and the rename is flushed with its folder, so a crash or a full disk at any step leaves either the old or the
// new content under the name, never a part of it, and after a power cut the name holds one of the two. A ".tmp"
// file that a crash left is replaced by the next write; writers of one file in this process take turns (use one
// spelling per file).
//
// Pure functions of their arguments and the file system; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace helpers {

// How the system's reason is written: in lower case ("no such file or directory"), as operators' tools parse the
// JSON-log and capture errors, or as the system words it ("No such file or directory").
enum class ReasonCase { Lower, AsSystem };

// The system's text for an error number.
std::string ErrnoText(int errNo, ReasonCase reasonCase = ReasonCase::Lower);

// "<op> <path>: <reason>" ("open x.json: no such file or directory").
std::string PathErrorText(std::string_view op, std::string_view path, int errNo,
                          ReasonCase reasonCase = ReasonCase::Lower);

// Writes all of `data` at the descriptor's position, going on after short writes and interruptions. 0, or the
// error number of the write that failed (ENOSPC for one that wrote nothing).
int WriteAll(int fd, std::string_view data);
// The same at offset `at`, leaving the descriptor's position alone.
int PwriteAll(int fd, std::string_view data, off_t at);
// Reads exactly `n` bytes at offset `at`. 0, the error number, or kEndOfFile when the file ends first.
inline constexpr int kEndOfFile = -1;
int PreadAll(int fd, char* buf, size_t n, off_t at);

// Reads the whole file, refusing one larger than `maxBytes` (also one that grows past it while it is read).
// Returns "" or the error text: the failed step ("open <path>: <reason>", "read <path>: <reason>"; a folder is
// "read <path>: is a directory"), or "<path> is larger than N bytes" with `*tooLarge` set when given.
std::string ReadFileCapped(const std::string& path, size_t maxBytes, std::string& out,
                           ReasonCase reasonCase = ReasonCase::Lower, bool* tooLarge = nullptr);

// The permission bits of a replaced file.
struct FileMode {
  mode_t bits = 0644;
  // A file that exists keeps its own bits; `bits` are only for a new one.
  bool keepExisting = false;
  // The bits as they stand, whatever the process's file-creation mask (files that hold secrets); otherwise the
  // mask applies, as to any file the agent creates.
  bool exact = false;

  // Readable and writable by the owner only (configuration, login values, key pins, the setup code).
  static FileMode OwnerOnly() { return {0600, false, true}; }
  // A new file with `bits` less the mask, each time.
  static FileMode Created(mode_t bits) { return {bits, false, false}; }
  // The bits of the file replaced; `bits` less the mask for a new one.
  static FileMode KeepOr(mode_t bits) { return {bits, true, false}; }
};

// Replaces the content of `path` with `data` (see above). A symbolic link under the name is replaced by the file,
// unless `followLink`: then the file it points at is replaced. Returns "" or the error text of the failed step,
// naming `path` ("open <path>: <reason>", "write ...", "sync ...", "rename ...").
std::string ReplaceFile(const std::string& path, std::string_view data, FileMode mode, bool followLink = false,
                        ReasonCase reasonCase = ReasonCase::Lower);

}  // namespace helpers
