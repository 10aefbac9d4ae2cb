// A real agent beside the simulated sites: fleetsim starts itself again as a child ("fleetsim agent-site ...")
// that makes a network namespace of its own (the agent's console port then stays private, and several agents can
// run at once), opens there one listening socket per broker server (127.0.0.<k+1>:1883) and hands them to fleetsim
// over a socket pair, so that the agent's MQTT traffic crosses fleetsim's tap. Inside, the child runs a whole
// simulated site (sitesim's recorder, backend and microcontroller, no cameras) and the agent in a folder of its
// own, with stand-ins for reboot, systemctl, sudo and zerotier-cli first on PATH. It takes sitesim's words (and a
// few of its own) over the socket pair.
//
// Threads: the parent side is used from fleetsim's main thread; the child runs sitesim's threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fleetsim {

struct AgentSiteOptions {
  std::string agentBinary;    // build/quorvex
  std::filesystem::path dir;  // the site's folder (the agent's working folder is DIR/agent)
  std::string machineId;      // 32 hex characters, unique per agent
  int servers = 1;            // listening sockets, one per broker server
  // The agent's mqtt.server setting; "{1}" and "{2}" stand for 127.0.0.1 and 127.0.0.2. Its port is 1883.
  std::string serverSetting = "127.0.0.1";
  std::string family = "hikvision";
};

class AgentSite {
 public:
  // Starts the child and receives its listening sockets; throws std::runtime_error when it fails.
  AgentSite(const std::string& fleetsimExe, AgentSiteOptions options);
  ~AgentSite();
  AgentSite(const AgentSite&) = delete;
  AgentSite& operator=(const AgentSite&) = delete;

  // The listening sockets (ownership passes to the caller), listener k for broker server k.
  std::vector<int> TakeListeners();
  // A sitesim word ("mains-fail", "nvr-down", ...) or one of the child's own: "kill-agent" (SIGKILL, the last
  // will's case), "start-agent", "backend" ("<requests> <body bytes>" the backend received so far). Returns the
  // child's answer ("" when it is gone).
  std::string Word(const std::string& word);
  const AgentSiteOptions& options() const { return options_; }
  std::string AgentOutputTail(size_t bytes = 3000) const;

 private:
  AgentSiteOptions options_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::vector<int> listeners_;
};

// The child's entry: `fleetsim agent-site ARGS`, the socket pair on descriptor 3. Returns the exit status.
int AgentSiteMain(int argc, char** argv);

}  // namespace fleetsim
