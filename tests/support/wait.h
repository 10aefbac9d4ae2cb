// Waiting in real time for what a test cannot be told about directly (an effect on another thread, a file, a
// count): the condition is asked every `every` until it holds or `timeout` has passed, and once more at the end.
// The bound is generous: these machines are shared and sanitizer builds are slow, and a test that passes never
// waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace support
