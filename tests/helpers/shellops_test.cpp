// CmdBash and CmdBashSudo: what runs, what is printed where, and where the sudo password goes.
#include "helpers/shellops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace helpers {
namespace {

struct Printed {
  std::string out;
  std::string err;
};

// Captures at descriptor level, so text written by a child that inherits our streams is caught
// too. Only one capture per stream can be open at a time: f must not start its own, and it has to
// return normally because the captures end after it.
template <typename F>
Printed capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Printed p;
  p.err = testing::internal::GetCapturedStderr();
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

class ShellOpsTest : public support::WorkDirTest {};

TEST_F(ShellOpsTest, CmdBashRunsPrintsOrSkips) {
  struct Case {
    std::string line;
    bool dry_run;
    std::string out;
  };
  // On success the child's output keeps its own newline and one more is added, hence "hello\n\n".
  // On failure the partial output is dropped and just the status line appears. A blank line prints
  // nothing.
  const Case cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"   \t ", false, ""},
      {"touch ran", true, "touch ran\n"},  // dry run: printed, not run
      {"echo hello; echo hidden >&2", false, "hello\n\n"},
      {"echo partial; echo why >&2; exit 3", false, "Err exit status 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Printed p = capture([&] { CmdBash(c.line, c.dry_run); });
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, "");  // the child's standard error is never printed
    // Checked on each row, though only the dry-run line could create the file.
    EXPECT_FALSE(std::filesystem::exists("ran"));
  }
}

TEST_F(ShellOpsTest, CmdBashWithArgumentsUsesNoShell) {
  // printf reuses its format until the arguments run out, so "%s|" yields three fields. A shell
  // would have run the $(...) and the part after the semicolon, creating the two files looked for
  // below.
  const std::vector<std::string> args{"%s|", "two words", "$(touch injected)", "a;touch injected2"};
  const Printed p = capture([&] { CmdBash("printf", false, &args); });
  EXPECT_EQ(p.out, "two words|$(touch injected)|a;touch injected2|\n");
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists("injected2"));
}

TEST_F(ShellOpsTest, CmdBashReportsAMissingProgram) {
  const std::vector<std::string> args{"x"};
  // A start failure is printed on standard output with the "Err " prefix, the same channel as a
  // failing exit status.
  const Printed p = capture([&] { CmdBash("quorvex-no-such-program", false, &args); });
  EXPECT_EQ(p.out, "Err exec: \"quorvex-no-such-program\": executable file not found in $PATH\n");
}

// The password must reach sudo on its standard input and nowhere else: not an argument (the process list), not
// what is printed on either channel.
TEST_F(ShellOpsTest, CmdBashSudoPassesThePasswordOnStandardInputOnly) {
  // The quote, the blanks and the $(x) would be changed or expanded if the password ever passed
  // through a shell line.
  const std::string password = "s3cr'et $(x) pw";
  struct Case {
    std::string line;
    std::vector<std::string> args;
    bool with_args;
    // What sudo must receive: a fixed line stays one argument of bash -c, while an argument list
    // follows the program name directly. -S makes sudo read the password from standard input.
    std::vector<std::string> sudo_args;
  };
  const Case cases[] = {
      {"systemctl restart quorvex", {}, false, {"-S", "bash", "-c", "systemctl restart quorvex"}},
      {"zerotier-cli", {"join", "8056c2e21c000001"}, true, {"-S", "zerotier-cli", "join", "8056c2e21c000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    support::StandIns stand_ins;
    support::StandInScript script;
    script.read_stdin = true;
    script.stdout_text = "done\n";
    script.stderr_text = "[sudo] password for quorvex: ";
    stand_ins.Add("sudo", script);

    // A null pointer, not an empty list, selects the form that goes through bash.
    const Printed p = capture([&] { CmdBashSudo(c.line, password, false, c.with_args ? &c.args : nullptr); });

    const auto calls = stand_ins.Calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.sudo_args);
    EXPECT_EQ(calls[0].stdin_text, password + "\n");
    for (const auto& a : calls[0].args) {
      // Looks for the first four characters only, because quoting or escaping would alter the
      // password from its quote character onwards and a search for the whole text would miss it.
      EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;
    }
    EXPECT_EQ(p.out, "done\n\n");
    // sudo's own standard error passes through to ours.
    EXPECT_EQ(p.err, "[sudo] password for quorvex: ");
    EXPECT_EQ(p.out.find("s3cr"), std::string::npos);
    EXPECT_EQ(p.err.find("s3cr"), std::string::npos);
  }
}

TEST_F(ShellOpsTest, CmdBashSudoFailureGoesToStandardError) {
  support::StandIns stand_ins;
  support::StandInScript script;
  script.read_stdin = true;
  script.stdout_text = "not shown\n";
  script.exit_code = 1;
  stand_ins.Add("sudo", script);
  const Printed p = capture([&] { CmdBashSudo("reboot", "pw-secret", false); });
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "exit status 1\n");
}

// With an empty password -S is left out, so the recorded arguments begin with the command itself.
TEST_F(ShellOpsTest, CmdBashSudoWithoutPasswordLetsSudoAsk) {
  support::StandIns stand_ins;
  stand_ins.Add("sudo", {.stdout_text = "ok\n"});
  const std::vector<std::string> args{"join", "a b"};
  const Printed p1 = capture([&] { CmdBashSudo("reboot now", "", false); });
  const Printed p2 = capture([&] { CmdBashSudo("zerotier-cli", "", false, &args); });
  const auto calls = stand_ins.Calls("sudo");
  ASSERT_EQ(calls.size(), 2u);
  // A fixed line goes through the shell as "sudo <line>"; an argument list stays separate arguments.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"reboot", "now"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"zerotier-cli", "join", "a b"}));
  EXPECT_EQ(p1.out, "ok\n\n");
  EXPECT_EQ(p2.out, "ok\n\n");
}

TEST_F(ShellOpsTest, CmdBashSudoSkipsEmptyBlankAndDryRun) {
  support::StandIns stand_ins;
  stand_ins.Add("sudo", {.read_stdin = true});
  const Printed p = capture([&] {
    CmdBashSudo("", "pw", false);
    CmdBashSudo("  ", "pw", false);
    CmdBashSudo("reboot", "pw", true);
  });
  EXPECT_EQ(p.out, "reboot\n");
  // The dry run prints the line without starting sudo, so the password is not handed to any
  // process.
  EXPECT_TRUE(stand_ins.Calls("sudo").empty());
}

}  // namespace
}  // namespace helpers
