// A stand-in SPC NVR and its credential service on one loopback HTTP port (cpp-httplib). POST "/generate-pwd"
// answers the credential JSON (username, password, nc) of the test's choosing; POST "/tdkcgi" reads the request
// envelope, accepts it only when its user name, password and nc are those of the credential answer, and answers
// the command word's XML document from tests/support/fixtures/spc/, a body of the test's choosing, garbage, or
// hangs until released. A refused envelope gets status 401 and an empty body. Records every request.
// Thread-safe: the server answers on its own threads while the test scripts and reads it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fake_recorder.h"

namespace support {

struct SpcRequest {
  std::string path;
  std::string body;
  std::string contentType;
  std::string command;  // envelope's command word
  std::string username, password, nc;
  bool accepted = false;
};

class FakeSpc : public FakeRecorder {
 public:
  FakeSpc();
  ~FakeSpc();
  FakeSpc(const FakeSpc&) = delete;
  FakeSpc& operator=(const FakeSpc&) = delete;

  // Address(): "127.0.0.1:PORT" (the NVR address).
  std::string LoginURL() const;  // "http://127.0.0.1:PORT" (the credential service)

  // The credential service's answer body (a JSON object with username, password, nc by default) and the values
  // the NVR accepts.
  void SetCredentialAnswer(std::string body);
  void SetAccepted(std::string username, std::string password, std::string nc);
  void SetCredentialMode(Mode mode);

  // SetBody, UseFixture, SetMode: routes are the command words ("get.hdd.base").

  std::vector<SpcRequest> Requests() const;
  std::vector<std::string> Commands() const;  // command words of the /tdkcgi requests, in order
  void ClearRequests();

  static std::string Fixture(const std::string& fileName);

 private:
  void handle(const void* req, void* res);

  Route credential_;                  // guarded by mu_
  std::string user_, password_, nc_;  // guarded by mu_
  std::vector<SpcRequest> log_;       // guarded by mu_
};

}  // namespace support
