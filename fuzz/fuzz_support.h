// What every fuzz target shares: a quiet program log, a check that stops the run with a message, a reader that
// takes the fuzzer's bytes apart, and a private temporary working folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/log.h"

namespace fuzz {

// The program log goes to /dev/null: millions of runs must not fill the terminal or the disk. Printed lines still
// reach standard output, which fuzz/run.sh closes (-close_fd_mask=1).
inline void QuietLog() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helpers::log::SetOutputFd(fd);
  helpers::log::SetRepeatWindow(std::chrono::seconds(0));
}

// A broken property: says which and where, then aborts so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: property broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 2000)), detail.data());
  }
  std::abort();
}

// The fuzzer's bytes taken apart from the front: small numbers for choices, then texts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 when nothing is left).
  uint8_t Byte() {
    if (rest_.empty()) {
      return 0;
    }
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // A text up to the next `sep` byte (which is consumed), or the rest.
  std::string_view Until(char sep) {
    const size_t at = rest_.find(sep);
    const std::string_view out = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view{} : rest_.substr(at + 1);
    return out;
  }
  std::string_view Rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A temporary folder of this process, made once and used as the working folder, so that files a parser writes
// (config.yml) stay out of the tree and are cleaned away with the folder.
inline const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkDir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace fuzz

// FUZZ_CHECK(cond, detail): stops the run when cond is false.
#define FUZZ_CHECK(cond, detail)                       \
  do {                                                 \
    if (!(cond)) {                                     \
      ::fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
    }                                                  \
  } while (0)
