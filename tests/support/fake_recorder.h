// What the three recorder stand-ins (Hikvision, Huawei, SPC) have in common on top of the HTTP server: a script of
// answers per route (a path, or the SPC's command word), each the family's fixture document by default, a body of
// the test's choosing, or a failure mode.
// Thread-safe: the script is guarded by the server's lock; the handlers read it while the test changes it.
#pragma once

#include <map>
#include <string>

#include "support/fake_http_server.h"

namespace support {

class FakeRecorder : public FakeHttpServer {
 public:
  // How a route answers: its document, 401 whatever the credentials, garbage, a document with a wrong root, two
  // documents one after the other, or not before ReleaseHung. Always401, WrongRoot and TwoDocuments are the ISAPI
  // recorder's; the others know Fixture, Garbage and Hang.
  enum class Mode { Fixture, Always401, Garbage, WrongRoot, TwoDocuments, Hang };

  // Answers the route with this body (status 200) instead of its fixture.
  void SetBody(const std::string& route, std::string body);
  // Answers the route with another fixture file of the family's folder.
  void UseFixture(const std::string& route, const std::string& fileName);
  void SetMode(const std::string& route, Mode mode);

 protected:
  struct Route {
    Mode mode = Mode::Fixture;
    std::string body;
  };
  // `family`: the folder of tests/support/fixtures; `fixtures`: the route -> fixture file answered at first.
  FakeRecorder(std::string family, const std::map<std::string, std::string>& fixtures);
  // A fixture file of the family's folder.
  std::string fixture(const std::string& fileName) const;

  std::map<std::string, Route> routes_;  // guarded by mu_

 private:
  std::string family_;
};

}  // namespace support
