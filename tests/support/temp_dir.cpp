// Temporary folders for tests.
#include "support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace support {

// Gives tests a folder of their own and small helpers to read, write and generate file contents.
// mkdtemp replaces the X characters in place and creates the folder, so the edited string is its
// real path. TempDir removes the folder with all its contents when destroyed, and ScopedWorkDir
// builds on it by also switching the process's current directory.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir_.path());
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  // This runs before dir_ is destroyed, so the process has left the folder by the time it is
  // removed.
  std::filesystem::current_path(previous_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string here, whereas ReadFixture throws.
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFixture(const std::string& relativePath) {
  const std::string path = std::string(QUORVEX_SOURCE_DIR) + "/tests/support/fixtures/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing fixture " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RandomBytes(unsigned seed, size_t n) {
  // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every
  // platform.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    s += static_cast<char>(rng() % 256);
  }
  return s;
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path());
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace support
