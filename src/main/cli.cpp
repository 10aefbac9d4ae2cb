// The command line: check, --version, --help and the usage.
#include "main/cli.h"

#include <cstdio>
#include <string_view>

#include "main/check.h"

namespace cli {
namespace {

// Matches the whole command line against the accepted forms and turns the result into an exit
// status. The same usage text goes to standard output when asked for and to standard error when
// the arguments are not understood.
constexpr const char* kUsage =
    "usage: quorvex [check | --version | --help]\n"
    "\n"
    "Without arguments quorvex is the site's monitoring agent, as the service quorvex runs it: it keeps its files\n"
    "in its working folder (/var/lib/quorvex) and serves its web console on port 8080.\n"
    "\n"
    "  check      the field-install check: reads config.yml in the current folder and tries each link of the site\n"
    "             (broker, backend, recorder, serial line and UPS, disk space), one line per check, OK or FAIL with\n"
    "             the reason. Exit status 0 when every check passes, 1 otherwise. It never changes config.yml.\n"
    "             Run it in the agent's working folder as the agent's user:\n"
    "               cd /var/lib/quorvex && sudo -u quorvex quorvex check\n"
    "  --version  prints the version\n"
    "  --help     prints this text\n"
    "\n"
    "While the agent runs, the console's site page (http://<board>:8080/site) shows what it sees.\n";

}  // namespace

int Main(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  // The exact count makes extra words an error: "quorvex check now" has argc 3, matches nothing
  // and ends with status 2, which stays distinct from the 1 of a failed check.
  if (argc == 2 && (arg == "--version" || arg == "-V")) {
    std::printf("quorvex %s\n", kVersion);
    return 0;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && arg == "check") {
    return RunCheck();
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace cli
