// The web console: a password-protected settings page for config.yml, served over plain HTTP.
//
// The agent serves it on port 8080 of all interfaces, IPv6 and IPv4 (RunWebServer, from the web console task of
// start-up); tests start the same console on a free loopback port with StartWebServer and stop it again.
// The console grant lives in the configuration store (access.login, access.expired_at) and lasts 30 minutes;
// the grant token, a random cookie value, lives in memory only and is guarded by this package's lock.
// While no account exists, first-time setup asks for a one-time setup code, printed on standard output (the service
// journal) and kept owner-only in setup-code.txt in the working folder until the account exists. Requests whose
// Host header names no address or name of this machine are refused (a hostile page cannot reach the console through
// a name it rebinds to the board's address).
//
// Threads: WebConsoleTask/RunWebServer block the task that calls them, which becomes the console's listening thread
// ("qv-web"); requests run on its small worker pool ("qv-web-w", web_server.h). The grant functions
// (isAccessExpired, writeConfigAuthorized, writeConfigUnauthorized) may be called from any thread; they take the
// configuration store's lock and the grant-token lock, never both at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/web_assets.h"
#include "app/web_server.h"

namespace app {

// Page templates by their full built-in path ("/templates/login.tmpl"). Rendering escapes every value for HTML.
class TemplateSet {
 public:
  // Parses `text` into the set under `name`; returns "" or the parse error.
  std::string Add(const std::string& name, std::string_view text);
  bool Has(const std::string& name) const;
  // Renders the template `name` with `values`; "" with `error` set when it is missing or fails.
  std::string Render(const std::string& name, const std::map<std::string, std::string>& values,
                     std::string* error = nullptr) const;

 private:
  struct Entry;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Builds the template set from the built-in files: every non-directory entry ending in ".tmpl". On a read or
// parse error returns no set and the error.
std::pair<std::shared_ptr<const TemplateSet>, std::string> loadTemplate();
std::pair<std::shared_ptr<const TemplateSet>, std::string> loadTemplateFrom(std::span<const AssetEntry> assets);

// True when access.expired_at is not a readable local time YYYY-MM-DD HH:MM:SS (then "Error parsing expStr:"
// is printed) or when now is after it.
bool isAccessExpired();
// Grants the console for 30 minutes (store and write-back) and returns the new grant token, which replaces the
// previous one.
std::string writeConfigAuthorized();
// Ends the grant and forgets the grant token. The store is written back only when the grant was not already ended,
// so requests without a grant never wear the flash.
void writeConfigUnauthorized();
// Whether `token` is the current grant token (constant-time).
bool IsCurrentGrantToken(std::string_view token);

// Name of the cookie that carries the grant token.
inline constexpr std::string_view kGrantCookie = "quorvex_grant";
// The file in the working folder that holds the setup code while no account exists (mode 0600).
inline constexpr std::string_view kSetupCodeFile = "setup-code.txt";

struct WebOptions {
  // The pause after a successful login or setup before the answer goes out.
  std::chrono::milliseconds loginPause{std::chrono::seconds(3)};
  // Password hashes computed at the same time (each takes about 64 MiB).
  size_t hashSlots = 2;
  // Connection caps, time-outs and the worker pool.
  web::ServerLimits limits;
};

class WebConsole;

// A console serving on a thread of its own (tests, and anything that needs to stop it).
class RunningWebServer {
 public:
  ~RunningWebServer();
  RunningWebServer(const RunningWebServer&) = delete;
  RunningWebServer& operator=(const RunningWebServer&) = delete;
  int port() const { return port_; }
  web::ConsoleServer::Stats Stats() const;
  // Stops accepting, wakes a pending login pause, cuts requests in progress and waits for the serving thread.
  void Stop();

 private:
  friend std::unique_ptr<RunningWebServer> StartWebServer(std::shared_ptr<const TemplateSet>, std::string,
                                                          const std::string&, int, WebOptions);
  RunningWebServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Starts the console on the numeric address host:port (port 0 picks a free one); nullptr without templates or when it
// cannot listen.
std::unique_ptr<RunningWebServer> StartWebServer(std::shared_ptr<const TemplateSet> templates,
                                                 std::string templatePrefix, const std::string& host, int port,
                                                 WebOptions options = {});

// Registers the console's routes on `router` and serves on port 8080 of all interfaces (dual-stack where the
// machine has IPv6) until the process ends. Throws when `templates` is missing (the guarded console task then
// ends). Returns when it cannot listen.
void RunWebServer(web::ConsoleServer& router, std::shared_ptr<const TemplateSet> templates,
                  std::string_view templatePrefix);

// The web console task of start-up, guarded by the catch-all: router, built-in templates, RunWebServer with the
// prefix "/templates/". Blocks for the life of the process.
void WebConsoleTask();

}  // namespace app
