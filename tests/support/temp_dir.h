// A temporary working folder for a test: created fresh, made the current directory, removed afterwards.
// The agent keeps its files relative to its working directory, so a test that changes directory sees exactly
// the files the agent would create.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Changes into a fresh temporary folder for the lifetime of the object and back afterwards.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  std::filesystem::path previous_;
  TempDir dir_;
};

// A test fixture that runs every test in its own working folder.
class WorkDirTest : public ::testing::Test {
 protected:
  ScopedWorkDir workdir_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// A file under tests/support/fixtures/ (e.g. "huawei/channels.json"); throws when it is missing.
std::string ReadFixture(const std::string& relativePath);
// `n` reproducible random bytes (any value, NUL and invalid UTF-8 included) for garbage answers.
std::string RandomBytes(unsigned seed, size_t n);

}  // namespace support
