// The child-process runner: output and status, standard input, caps, bounds, and what the child inherits.
#include "helpers/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace helpers {
namespace {

ProcessOptions bashLine(const std::string& line) {
  ProcessOptions o;
  o.argv = {"bash", "-c", line};
  return o;
}

// Running (a zombie waiting for a parent that does not reap it counts as gone).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return false;
  }
  const std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

TEST(ProcessTest, ReportsOutputAndStatus) {
  struct Case {
    std::string line;
    std::string out;
    std::string err;
    int exit_code;
    int term_signal;
    std::string error_text;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, 0, ""},
      {"printf partial; exit 3", "partial", "", 3, 0, "exit status 3"},
      {"kill -TERM $$", "", "", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProcessResult r = RunProcess(bashLine(c.line));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.ErrorText(), c.error_text);
    EXPECT_EQ(r.ok(), c.error_text.empty());
  }
}

TEST(ProcessTest, MissingProgramIsAStartError) {
  ProcessOptions o;
  o.argv = {"quorvex-no-such-program", "x"};
  const ProcessResult r = RunProcess(o);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.ErrorText(), "exec: \"quorvex-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  ProcessOptions o;
  o.argv = {"printf", "[%s]", "two words", "$(echo injected)", "", "a;b"};
  const ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out, "[two words][$(echo injected)][][a;b]");
}

TEST(ProcessTest, StandardInputTextLargerThanAPipeWhileTheChildWrites) {
  // cat echoes while we still write: a runner that writes everything before reading would deadlock here.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  ProcessOptions o;
  o.argv = {"cat"};
  o.input = ProcessOptions::Input::kText;
  o.stdin_text = text;
  o.output_cap = 8u << 20;
  const ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out, text);
}

TEST(ProcessTest, InputFromADescriptorTheCallerFeeds) {
  // The caller writes while Wait runs on another thread (how a capture feeds ffmpeg), then closes its end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ProcessOptions o;
  o.argv = {"cat"};
  o.input = ProcessOptions::Input::kFd;
  o.stdin_fd = fds[0];
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(o, error)) << error;
  ::close(fds[0]);
  ProcessResult r;
  std::thread waiter([&] { r = child.Wait(); });
  const std::string text(200000, 'q');  // more than a pipe holds: written while the child reads
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  waiter.join();
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out, text);
}

TEST(ProcessTest, PlainEnvironmentKeepsNoSettingsOfTheAgent) {
  ::setenv("MONSTATS.NVR.PASSWORD", "hunter2", 1);
  ::setenv("LC_TIME", "C", 1);
  ProcessOptions o;
  o.argv = {"env"};
  o.env = PlainEnvironment();
  const ProcessResult r = RunProcess(o);
  ::unsetenv("MONSTATS.NVR.PASSWORD");
  ::unsetenv("LC_TIME");
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PATH="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LC_TIME=C\n"), std::string::npos) << r.out;
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotHurtTheAgent) {
  // The child exits without reading: our writes meet a closed pipe, which must not raise SIGPIPE here.
  ProcessOptions o = bashLine("exit 0");
  o.input = ProcessOptions::Input::kText;
  o.stdin_text = std::string(4u << 20, 'x');
  const ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.ok()) << r.ErrorText();
}

TEST(ProcessTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  ProcessOptions o = bashLine("head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo done >&2");
  o.output_cap = 1000;
  const ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);
}

TEST(ProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  // The grandchild's id is printed first; both must be gone once the runner returns.
  ProcessOptions o = bashLine("sleep 60 & echo $!; wait");
  o.timeout = std::chrono::milliseconds(300);
  const ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.ErrorText(), "signal: killed (time limit exceeded)");
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  // Killed with the group; it may take a moment until its parent (init) reaps it.
  for (int i = 0; i < 200 && alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessTest, StopRequestKillsTheChild) {
  std::stop_source stop;
  ProcessOptions o = bashLine("sleep 60");
  o.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const ProcessResult r = RunProcess(o);
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(ProcessTest, GrandchildHoldingTheOutputDoesNotKeepTheRunner) {
  // The background sleep keeps the output pipe open after bash has exited; the runner returns at bash's end,
  // long before its time limit.
  ProcessOptions o = bashLine("sleep 60 & echo $!");
  o.timeout = std::chrono::seconds(30);
  const ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.ok()) << r.ErrorText();
  ASSERT_FALSE(r.out.empty());
  ::kill(static_cast<pid_t>(std::stol(r.out)), SIGKILL);
}

TEST(ProcessTest, ChildInheritsNoDescriptorsAndDefaultSignals) {
  // A descriptor opened without close-on-exec (as a library might) and SIGPIPE ignored (as the agent does).
  // It sits high: bash's own pipes for the listing pipeline take the lowest free numbers while ls reads the list.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  const ProcessResult r =
      RunProcess(bashLine("ls /proc/$$/fd | sort -n | tr '\\n' ' '; yes | head -n1 >/dev/null; "
                          "echo \"pipe:${PIPESTATUS[0]}\""));
  ::signal(SIGPIPE, old_handler);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out.find(" " + std::to_string(leaked) + " "), std::string::npos) << r.out;
  // 141 = killed by SIGPIPE: the child got the default action back.
  EXPECT_NE(r.out.find("pipe:141"), std::string::npos) << r.out;
}

TEST(ProcessTest, ProgramThatCannotBeExecutedIsAStartError) {
  support::TempDir dir;
  const std::string path = (dir.path() / "not-executable").string();
  support::WriteFile(path, "#!/bin/sh\necho ran\n");
  ProcessOptions o;
  o.argv = {path};
  const ProcessResult r = RunProcess(o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.ErrorText(), "fork/exec " + path + ": Permission denied");
}

TEST(ProcessTest, ChildStartsWithNothingBlockedOrIgnored) {
  // The calling thread blocks a signal and the agent ignores another: neither reaches the program.
  sigset_t usr2;
  sigset_t old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  const auto old_handler = ::signal(SIGHUP, SIG_IGN);
  ProcessOptions o;
  o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const ProcessResult r = RunProcess(o);
  ::signal(SIGHUP, old_handler);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessTest, WorksWhenTheAgentHasNoStandardDescriptors) {
  // Under a service manager the agent's 0, 1 and 2 may be closed: the runner's own pipes then land on them and
  // must still reach the child's right slots.
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        ::close(2);
        ProcessOptions o = bashLine("read line; echo \"out:$line\"; echo err >&2");
        o.input = ProcessOptions::Input::kText;
        o.stdin_text = "hello\n";
        const ProcessResult r = RunProcess(o);
        // Only the error stream captured: its pipe takes 0 and 1, and placing /dev/null on 1 must not hide it.
        ProcessOptions only_err = bashLine("echo out; echo err >&2");
        only_err.out = ProcessOptions::Output::kDiscard;
        const ProcessResult e = RunProcess(only_err);
        ::_exit(r.ok() && r.out == "out:hello\n" && r.err == "err\n" && e.ok() && e.err == "err\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    ChildProcess child;
    std::string error;
    ProcessOptions o;
    o.argv = {"sleep", "60"};
    ASSERT_TRUE(child.Start(o, error)) << error;
    pid = child.pid();
    ASSERT_TRUE(alive(pid));
  }
  // Reaped, so the id no longer names a process (not even a zombie).
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace helpers
