// A stand-in Hikvision (or "gsb") NVR on a free loopback port (cpp-httplib). It enforces HTTP digest
// authentication (RFC 7616, MD5, qop "auth", nonces it issued), answers the ISAPI paths with the XML documents of
// tests/support/fixtures/hikvision/, takes a PUT of the NTP servers as its new NTP state, and records every request.
// The recording search answers search.xml, and the day request of every track dailyDistribution.xml (a track's
// own path, set with SetBody, answers instead; "/ContentMgmt/record/tracks/*/dailyDistribution" sets them all).
// A path can be told to answer 401, garbage, a document with a wrong root, two concatenated documents, a body of
// the test's choosing, or to hang until released.
// Thread-safe: the server answers on its own threads while the test scripts and reads it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/digest_auth.h"

namespace httplib {
class Server;
}

namespace support {

struct HikRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string contentType;
  bool authorized = false;  // carried a valid digest answer
};

class FakeHikvision {
 public:
  enum class Mode { Fixture, Always401, Garbage, WrongRoot, TwoDocuments, Hang };

  explicit FakeHikvision(std::string user = "admin", std::string password = "s3cret!");
  ~FakeHikvision();
  FakeHikvision(const FakeHikvision&) = delete;
  FakeHikvision& operator=(const FakeHikvision&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form of NVRSetData.Ip.
  std::string Address() const;

  // The ISAPI paths below are given without the "/ISAPI" prefix and without the query ("/System/time").
  void SetMode(const std::string& path, Mode mode);
  // Answers the path with this body (status 200) instead of its fixture.
  void SetBody(const std::string& path, std::string body);
  // Answers the path with another fixture file of the hikvision folder.
  void UseFixture(const std::string& path, const std::string& fileName);
  // The password the NVR accepts.
  void SetPassword(const std::string& password);
  // Lets hanging requests answer (with their fixture); later requests of a Hang path still hang.
  void ReleaseHung();
  // Number of requests hanging right now.
  size_t Hanging() const;

  std::vector<HikRequest> Requests() const;
  // Authorized requests of one path (without "/ISAPI" and query).
  size_t CountAuthorized(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();
  size_t FailedAuthAttempts() const { return auth_.FailedAttempts(); }

  void Stop();

  static std::string Fixture(const std::string& fileName);

 private:
  struct Route {
    Mode mode = Mode::Fixture;
    std::string body;
  };
  void handle(const void* req, void* res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  DigestAuth auth_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::vector<HikRequest> log_;          // guarded by mu_
  size_t hanging_ = 0;                   // guarded by mu_
  unsigned releaseGen_ = 0;              // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
};

}  // namespace support
