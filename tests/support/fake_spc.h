// A stand-in SPC NVR and its credential service on one loopback HTTP port (cpp-httplib). POST "/generate-pwd"
// answers the credential JSON (username, password, nc) of the test's choosing; POST "/tdkcgi" reads the request
// envelope, accepts it only when its user name, password and nc are those of the credential answer, and answers
// the command word's XML document from tests/support/fixtures/spc/, a body of the test's choosing, garbage, or
// hangs until released. A refused envelope gets status 401 and an empty body. Records every request.
// Thread-safe: the server answers on its own threads while the test scripts and reads it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace support {

struct SpcRequest {
  std::string path;
  std::string body;
  std::string contentType;
  std::string command;  // envelope's command word
  std::string username, password, nc;
  bool accepted = false;
};

class FakeSpc {
 public:
  enum class Mode { Fixture, Garbage, Hang };

  FakeSpc();
  ~FakeSpc();
  FakeSpc(const FakeSpc&) = delete;
  FakeSpc& operator=(const FakeSpc&) = delete;

  std::string Address() const;   // "127.0.0.1:PORT" (the NVR address)
  std::string LoginURL() const;  // "http://127.0.0.1:PORT" (the credential service)

  // The credential service's answer body (a JSON object with username, password, nc by default) and the values
  // the NVR accepts.
  void SetCredentialAnswer(std::string body);
  void SetAccepted(std::string username, std::string password, std::string nc);
  void SetCredentialMode(Mode mode);

  void SetBody(const std::string& command, std::string body);
  void UseFixture(const std::string& command, const std::string& fileName);
  void SetMode(const std::string& command, Mode mode);
  void ReleaseHung();

  std::vector<SpcRequest> Requests() const;
  std::vector<std::string> Commands() const;  // command words of the /tdkcgi requests, in order
  void ClearRequests();
  void Stop();

  static std::string Fixture(const std::string& fileName);

 private:
  struct Route {
    Mode mode = Mode::Fixture;
    std::string body;
  };
  void handle(const void* req, void* res);
  void waitForRelease();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  Route credential_;                     // guarded by mu_
  std::string user_, password_, nc_;     // guarded by mu_
  std::vector<SpcRequest> log_;          // guarded by mu_
  unsigned releaseGen_ = 0;              // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
};

}  // namespace support
