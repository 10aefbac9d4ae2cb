// sitesim: a whole ATM site on loopback for the Quorvex agent (backend, recorder and cameras, microcontroller
// with UPS and sensors). It prints what the backend receives, takes words on its console (standard input) and,
// with a broker given, on the MQTT topic "sitesim/cmd".
//
// Threads: the entry thread reads the console and prints; the site's fakes and the MQTT client run their own.
#include <mqtt/async_client.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "site.h"
#include "support/temp_dir.h"

namespace {

// Runs one simulated site from the command line until a signal or a quit word sets the stop flag.
// Startup parses the options, builds the site, writes the agent's files if asked, and then starts
// the MQTT client, whose listener needs the finished site. After that the entry thread alternates
// between console input and newly recorded backend requests, pausing at most about 200 ms in each
// wait. Words from the console and from MQTT go through the same Site::Word call, on different
// threads, so printing is serialized by a mutex.
std::atomic<bool> g_stop{false};
std::mutex g_print;

// Called from the entry thread and from the MQTT callback; the lock keeps their lines whole, and
// endl flushes each one so a reader on a pipe sees it at once.
void say(const std::string& line) {
  std::lock_guard lock(g_print);
  std::cout << line << std::endl;
}

void usage() {
  std::cout << "usage: sitesim [--family hikvision|huawei|spc] [--dir DIR] [--agent-dir DIR] [--mqtt-port N]\n"
               "               [--no-cameras] [--sensor-period SECONDS] [--quiet]\n"
               "  --dir DIR        where the microcontroller's serial link name goes (default: a fresh temp folder)\n"
               "  --agent-dir DIR  writes config.yml and machine-id for an agent running in DIR\n"
               "  --mqtt-port N    the broker on 127.0.0.1:N: written into config.yml, and words are taken on\n"
               "                   the topic \"sitesim/cmd\"\n"
               "  --quiet          does not print what the backend receives\n"
               "console words: "
            << sitesim::Site::Help() << "\n";
}

// One line per request the backend received: notifications with their body, uploads with their file.
std::string describe(const support::RecordedRequest& r) {
  std::string line = "backend: " + r.method + " " + r.target;
  if (!r.files.empty()) {
    for (const auto& f : r.files) {
      line += " [" + f.name + "=" + f.filename + ", " + std::to_string(f.size) + " bytes]";
    }
    for (const auto& [k, v] : r.fields) {
      line += " " + k + "=" + v;
    }
  } else if (!r.body.empty()) {
    std::string body;
    // Line breaks and tabs are dropped and runs of spaces shrink to one, so an indented JSON body
    // fits on the line; a body over 400 characters is cut there and marked with "...".
    for (const char c : r.body) {
      if (c != '\n' && c != '\t' && c != '\r') {
        body += c;
      }
    }
    while (body.find("  ") != std::string::npos) {
      body.erase(body.find("  "), 1);
    }
    line += " " + (body.size() > 400 ? body.substr(0, 400) + "..." : body);
  }
  return line;
}

// Hands MQTT messages to the site as words and prints the answer. The site must outlive it, since
// only a reference is kept.
class WordListener : public virtual mqtt::callback {
 public:
  explicit WordListener(sitesim::Site& site) : site_(site) {}
  void message_arrived(mqtt::const_message_ptr msg) override {
    const std::string out = site_.Word(msg->to_string());
    say("mqtt word " + msg->to_string() + ": " + (out.empty() ? "unknown word" : out));
  }
  // Subscribing here rather than once after connect matters because the session is clean: the
  // broker forgets the subscription when the connection drops, so each reconnect has to ask again.
  void connected(const std::string&) override {
    if (client_ != nullptr) {
      client_->subscribe("sitesim/cmd", 0);
    }
  }
  mqtt::async_client* client_ = nullptr;

 private:
  sitesim::Site& site_;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handlers only set an atomic flag; the main loop notices it at its next turn.
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });

  sitesim::SiteOptions options;
  std::string dir;
  std::string agentDir;
  int mqttPort = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value after an option and advances i past it, so the loop does not read it as an
    // option. A missing value prints the usage and exits with 2.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--family") {
      options.family = next();
    } else if (a == "--dir") {
      dir = next();
    } else if (a == "--agent-dir") {
      agentDir = next();
    } else if (a == "--mqtt-port") {
      mqttPort = std::atoi(next().c_str());
    } else if (a == "--no-cameras") {
      options.cameras = false;
    } else if (a == "--sensor-period") {
      // Fractions are allowed: "0.5" becomes 500 ms.
      options.sensorPeriod = std::chrono::milliseconds(static_cast<long>(std::atof(next().c_str()) * 1000));
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  // Declared before the site, so it is destroyed after it and the folder object outlives the
  // serial link placed inside.
  std::unique_ptr<support::TempDir> temp;
  if (dir.empty()) {
    temp = std::make_unique<support::TempDir>();
    dir = temp->path().string();
  }
  options.serialLink = std::filesystem::path(dir) / "ttyQUORVEX";

  std::unique_ptr<sitesim::Site> site;
  try {
    site = std::make_unique<sitesim::Site>(options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (!agentDir.empty()) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the permissions are narrowed to the owner.
    std::ofstream(std::filesystem::path(agentDir) / "config.yml") << site->AgentConfig(mqttPort);
    std::filesystem::permissions(std::filesystem::path(agentDir) / "config.yml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(std::filesystem::path(agentDir) / "machine-id") << "5173a1d0c0ffee00d15ea5e0000000aa\n";
  }

  std::unique_ptr<mqtt::async_client> client;
  std::unique_ptr<WordListener> listener;
  if (mqttPort > 0) {
    client = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(mqttPort),
                                                  "sitesim-" + std::to_string(::getpid()));
    listener = std::make_unique<WordListener>(*site);
    // Set before the callback is installed, because connected() needs the client to subscribe.
    listener->client_ = client.get();
    client->set_callback(*listener);
    auto opts = mqtt::connect_options_builder().clean_session(true).automatic_reconnect(true).finalize();
    try {
      // Not waited for: the site starts whether or not a broker answers.
      client->connect(opts);
    } catch (const mqtt::exception& e) {
      say(std::string("sitesim: no broker yet: ") + e.what());
    }
  }

  say("sitesim: family " + options.family + ", recorder " + site->NvrAddress() + ", backend " + site->BackendUrl() +
      ", serial " + site->SerialLink() + " -> " + site->Micro().TerminalPath() +
      (site->CamerasOk() ? ", cameras on the recorder's address" : ", no cameras"));
  say("sitesim: " + sitesim::Site::Help());
  say("sitesim: ready");

  size_t shown = 0;
  bool console = true;
  std::string pending;
  while (!g_stop) {
    if (console) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input or a read error turns the console off for good; otherwise poll would report
        // the descriptor ready every time and the loop would spin.
        if (n <= 0) {
          console = false;  // no console (started in the background): words come over MQTT only
        } else {
          pending.append(buf, static_cast<size_t>(n));
          // A read may hold several lines or part of one. With "push\nsta" the loop runs "push"
          // and keeps "sta" until its line end arrives.
          for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string word = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Handled here because Site::Word does not know these words; lines queued after them
            // are dropped.
            if (word == "quit" || word == "exit") {
              g_stop = true;
              break;
            }
            if (word.find_first_not_of(" \t\r") == std::string::npos) {
              continue;
            }
            const std::string out = site->Word(word);
            say(out.empty() ? "unknown word; " + sitesim::Site::Help() : out);
          }
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The count is checked first, so the list is fetched only when something new has come. shown
    // is the index of the next request to print.
    if (!quiet && site->Backend().RequestCount() > shown) {
      const auto requests = site->Backend().Requests();
      for (; shown < requests.size(); ++shown) {
        say(describe(requests[shown]));
      }
    }
  }

  if (client) {
    try {
      // The wait is limited to 2 seconds so a silent broker cannot hold up the exit; a client that
      // is not connected may throw, which is ignored.
      client->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }
  say("sitesim: stopped");
  return 0;
}
