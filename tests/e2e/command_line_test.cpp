// The agent's command line: --version and --help answer on standard output with status 0; any other argument gives
// the usage on standard error with status 2 and never starts the service (nothing is written to the folder it runs
// in, no port is opened).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "helpers/process.h"

namespace e2e {
namespace {

TEST(CommandLineTest, VersionHelpAndAnythingElse) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "quorvex-cli-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // the start of standard output ("" when it must stay empty)
    const char* err;  // the start of standard error
  } cases[] = {
      {{"--version"}, 0, "quorvex 1.0.0\n", ""},
      {{"--help"}, 0, "usage: quorvex [check | --version | --help]", ""},
      {{"-h"}, 0, "usage: quorvex [check | --version | --help]", ""},
      {{"--verison"}, 2, "", "usage: quorvex [check | --version | --help]"},
      {{"status"}, 2, "", "usage: quorvex [check | --version | --help]"},
      {{"check", "now"}, 2, "", "usage: quorvex [check | --version | --help]"},
      {{""}, 2, "", "usage: quorvex [check | --version | --help]"},
  };
  for (const auto& c : cases) {
    helpers::ProcessOptions run;
    run.argv = {"/usr/bin/env", "-C", dir.string(), QUORVEX_BINARY};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    run.timeout = std::chrono::seconds(30);
    const helpers::ProcessResult r = helpers::RunProcess(run);
    const std::string what = c.args.front();
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_FALSE(r.timed_out) << what << ": ran on as the service";
    EXPECT_EQ(r.exit_code, c.status) << what;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << ": " << r.err;
    if (c.out[0] == '\0') {
      EXPECT_EQ(r.out, "") << what;
    }
    if (c.err[0] == '\0') {
      EXPECT_EQ(r.err, "") << what;
    }
    EXPECT_TRUE(fs::is_empty(dir)) << what << ": wrote into the folder it ran in";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace e2e
