// The small file operations (see file_io.h).
#include "helpers/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "helpers/fd.h"

namespace helpers {
namespace {

// One lock per replaced file: its ".tmp" name is shared by every writer of that file.
std::mutex& replaceLock(const std::string& path) {
  // Entries are never erased and the table is never freed, so the returned reference stays valid
  // after tableMu is released, even while static objects are destroyed at exit. The table grows by
  // one lock per distinct path text.
  static std::mutex tableMu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();  // guarded by tableMu
  std::lock_guard lock(tableMu);
  auto& slot = (*table)[path];
  if (!slot) {
    slot = std::make_unique<std::mutex>();
  }
  return *slot;
}

// The file a link at `path` points at (the name itself when it is no link or cannot be resolved).
std::string linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return path;
  }
  // Follows a whole chain of links to an absolute name. A dangling link fails here, so its own
  // name is returned and a later rename replaces the link itself.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    return path;
  }
  std::string out = real;
  std::free(real);
  return out;
}

// Makes a rename in the folder of `path` durable; a failure only weakens durability and is not reported.
void syncFolderOf(const std::string& path) {
  const std::filesystem::path p(path);
  // A bare name such as "x.json" has an empty parent path, which open would refuse; its folder is
  // the current one.
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    ::fsync(fd.get());
  }
}

}  // namespace

std::string ErrnoText(int errNo, ReasonCase reasonCase) {
  std::string reason = std::error_code(errNo, std::generic_category()).message();
  // Only a leading ASCII capital changes; capitals further on stay as the system wrote them.
  if (reasonCase == ReasonCase::Lower && !reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errNo, ReasonCase reasonCase) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(errNo, reasonCase);
  return out;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that returns 0 makes no progress and sets no errno; without a code of its own the
    // loop would spin forever.
    if (n <= 0) {
      return n < 0 ? errno : ENOSPC;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int PwriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : ENOSPC;
    }
    data.remove_prefix(static_cast<size_t>(n));
    // pwrite does not move the descriptor's position, so the offset has to advance along with the
    // data: 10 bytes at 100 with 4 written go on with 6 at 104.
    at += n;
  }
  return 0;
}

int PreadAll(int fd, char* buf, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return errno;
    }
    // Bytes read before the end stay in `buf`. kEndOfFile is negative, so it cannot be mistaken
    // for an errno value.
    if (r == 0) {
      return kEndOfFile;
    }
    buf += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return 0;
}

std::string ReadFileCapped(const std::string& path, size_t maxBytes, std::string& out, ReasonCase reasonCase,
                           bool* tooLarge) {
  out.clear();
  if (tooLarge != nullptr) {
    *tooLarge = false;
  }
  const auto above = [&] {
    out.clear();
    if (tooLarge != nullptr) {
      *tooLarge = true;
    }
    return path + " is larger than " + std::to_string(maxBytes) + " bytes";
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return PathErrorText("open", path, errno, reasonCase);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return PathErrorText("stat", path, errno, reasonCase);
  }
  if (S_ISDIR(st.st_mode)) {
    return PathErrorText("read", path, EISDIR, reasonCase);
  }
  // Refuses early, before anything is read. Pipes and devices have no meaningful st_size, so for
  // them only the check in the loop applies.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return above();
  }
  if (S_ISREG(st.st_mode)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, since later calls may overwrite errno.
      const int err = errno;
      out.clear();
      return PathErrorText("read", path, err, reasonCase);
    }
    if (n == 0) {
      return "";
    }
    // The file may grow while it is read; the bound holds whatever fstat said.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return above();
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ReplaceFile(const std::string& path, std::string_view data, FileMode mode, bool followLink,
                        ReasonCase reasonCase) {
  const std::string target = followLink ? linkTarget(path) : path;
  const std::string tmp = target + ".tmp";
  // `err` arrives by value, so the unlink cannot change the reported reason. The text names
  // `path`, not the temporary file.
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return PathErrorText(op, path, err, reasonCase);
  };
  // Held until return, because another writer's unlink would otherwise remove this one's temporary
  // file halfway.
  std::lock_guard turn(replaceLock(target));
  mode_t bits = mode.bits;
  bool setBits = mode.exact;
  if (mode.keepExisting) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      // Drops the file type and keeps the permission, set-id and sticky bits.
      bits = st.st_mode & 07777;
      setBits = true;
    }
  }
  ::unlink(tmp.c_str());  // a crash's leftover; a link planted there is removed, never followed
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.bits));
  if (fd.get() < 0) {
    return PathErrorText("open", path, errno, reasonCase);
  }
  // open applied the process's mask to the bits, fchmod does not; this happens before any data is
  // written.
  if (setBits && ::fchmod(fd.get(), bits) != 0) {
    return fail("chmod", errno);
  }
  if (const int err = WriteAll(fd.get(), data); err != 0) {
    return fail("write", err);
  }
  // Must precede the rename, or a power cut could leave the name on a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) {
    return fail("sync", errno);
  }
  // Closed by hand because a late write error can surface here, while the old content is still in
  // place.
  if (fd.Close() != 0) {
    return fail("close", errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail("rename", errno);
  }
  syncFolderOf(target);
  return "";
}

}  // namespace helpers
