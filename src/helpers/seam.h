// A seam: the one place where a package calls into another through an object that tests may replace. The type
// is a class whose virtual functions are the real calls, so the default needs no wiring and a test overrides only
// what it records; Set(nullptr) restores the real one. Any thread: callers take a copy of the pointer, so a test
// that replaces the object never pulls it away from a call in progress.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace helpers {

template <class T>
class Seam {
 public:
  std::shared_ptr<T> Get() {
    std::lock_guard lock(mu_);
    return current_ ? current_ : real_;
  }
  void Set(std::shared_ptr<T> replacement) {
    std::lock_guard lock(mu_);
    current_ = std::move(replacement);
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<T> real_ = std::make_shared<T>();
  std::shared_ptr<T> current_;  // guarded by mu_; empty: the real one
};

}  // namespace helpers
