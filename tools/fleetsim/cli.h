// fleetsim's command line and its printed lines: options as "--name value" (or "--flag"), and every figure
// printed with the machine's load average beside it, so that a reader can judge a figure taken on a shared
// machine. Main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fleetsim {

class Args {
 public:
  // Reads argv[from..]; "--name value" pairs, or "--name" alone when the next item is another option.
  Args(int argc, char** argv, int from);
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  long GetInt(const std::string& name, long fallback) const;
  double GetDouble(const std::string& name, double fallback) const;
  // Names given that are not in `known` (for the usage message).
  std::vector<std::string> Unknown(const std::vector<std::string>& known) const;

 private:
  std::map<std::string, std::string> values_;
};

// A line on standard output, as it is.
void Say(const std::string& line);
// A figure: the line, then the load average.
void Figure(const std::string& line);

// The folder of the running fleetsim binary (the agent is looked for beside it).
std::string SelfDir();

// Local date and time, for the profile's stamp.
std::string Now();

// What an interrupted run (Ctrl-C, SIGTERM, SIGHUP) must end and remove before fleetsim exits: process groups it
// started (the brokers) and temporary folders. Each `key` holds one set, replaced by the next call with that key.
void InstallInterruptCleanup();
void SetCleanup(const std::string& key, std::vector<int> processGroups, std::vector<std::string> folders);

int ProfileMain(const Args& args);
int RunMain(const Args& args);
int PahoMain(const Args& args);

}  // namespace fleetsim
