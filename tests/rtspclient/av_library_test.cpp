// libav is loaded only while somebody holds it, and unloaded after the last holder lets go.
#include "rtspclient/av_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace rtspclient {
namespace {

bool mapped(const std::string& lib) { return support::ReadFile("/proc/self/maps").find(lib) != std::string::npos; }

TEST(AvLibraryTest, LoadedWhileHeldAndUnloadedAfterTheLastHolder) {
  ASSERT_FALSE(AvLoaded());
  std::string error;
  {
    const AvHandle first = AcquireAv(error);
    ASSERT_TRUE(first) << error;
    const AvHandle second = AcquireAv(error);
    EXPECT_EQ(first.get(), second.get());  // one load for every holder
    EXPECT_TRUE(mapped("libavformat.so"));
    EXPECT_TRUE(AvLoaded());
    EXPECT_EQ(first->Error(AVERROR(ENOENT)), "No such file or directory");
  }
  EXPECT_FALSE(AvLoaded());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep the libraries mapped";
#else
  EXPECT_FALSE(mapped("libavformat.so"));
  EXPECT_FALSE(mapped("libavcodec.so"));
#endif
}

TEST(AvLibraryTest, HoldersOnManyThreadsLoadAndUnloadCleanly) {
  // Captures start and end on their own threads: loads and unloads racing each other must each leave a usable
  // library for whoever holds it.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 10; ++i) {
        std::string error;
        const AvHandle av = AcquireAv(error);
        if (!av || av->Error(AVERROR_EOF) != "End of file") {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(AvLoaded());
}

}  // namespace
}  // namespace rtspclient
