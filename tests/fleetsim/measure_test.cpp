// The broker's cost as /proc gives it: a process group's CPU includes the children it has already reaped (a
// broker's short-lived helpers), and its memory and threads are counted from every member.
#include "measure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

TEST(MeasureTest, AGroupCountsTheCpuOfChildrenItReaped) {
  // The leader runs a busy child to its end, then waits: only its reaped children's time shows the work.
  const char* script = "i=0; (while [ $i -lt 400000 ]; do i=$((i+1)); done); echo done > /dev/null; exec sleep 60";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);

  // Until the leader has become "sleep" (the busy child is over and reaped).
  GroupSample g;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(100ms);
    g = SampleGroups({pid});
    if (g.processes == 1 && g.cpuSeconds > 0.05) {
      break;
    }
  }
  EXPECT_EQ(g.processes, 1);
  EXPECT_GT(g.cpuSeconds, 0.05) << "the reaped child's time is the group's";
  EXPECT_GT(g.rssKiB, 0);
  EXPECT_GE(g.rssKiB, g.anonKiB);
  EXPECT_EQ(g.threads, 1);
  EXPECT_EQ(SampleGroups({4194305}).processes, 0) << "no process has a group beyond the largest pid";
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(MeasureTest, LoadAverageAndDescriptorLimit) {
  EXPECT_EQ(LoadAverage().rfind("load ", 0), 0u);
  EXPECT_GT(RaiseDescriptorLimit(), 0);
}

}  // namespace
}  // namespace fleetsim
