// A stand-in Hikvision (or "gsb") NVR on a free loopback port (cpp-httplib). It enforces HTTP digest
// authentication (RFC 7616, MD5, qop "auth", nonces it issued), answers the ISAPI paths with the XML documents of
// tests/support/fixtures/hikvision/, takes a PUT of the NTP servers as its new NTP state, and records every request.
// The recording search answers search.xml, and the day request of every track dailyDistribution.xml (a track's
// own path, set with SetBody, answers instead; "/ContentMgmt/record/tracks/*/dailyDistribution" sets them all).
// A path can be told to answer 401, garbage, a document with a wrong root, two concatenated documents, a body of
// the test's choosing, or to hang until released.
// Thread-safe: the server answers on its own threads while the test scripts and reads it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/digest_auth.h"
#include "support/fake_recorder.h"

namespace support {

struct HikRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string contentType;
  bool authorized = false;  // carried a valid digest answer
};

class FakeHikvision : public FakeRecorder {
 public:
  explicit FakeHikvision(std::string user = "admin", std::string password = "s3cret!");
  ~FakeHikvision();
  FakeHikvision(const FakeHikvision&) = delete;
  FakeHikvision& operator=(const FakeHikvision&) = delete;

  // Address(): "127.0.0.1:PORT", the form of NVRSetData.Ip. ReleaseHung() lets hanging requests answer (with
  // their fixture); later requests of a Hang path still hang. Hanging(): requests hanging right now.

  // SetBody, UseFixture, SetMode: the ISAPI paths are given without the "/ISAPI" prefix and without the query
  // ("/System/time").
  // The password the NVR accepts.
  void SetPassword(const std::string& password);
  std::vector<HikRequest> Requests() const;
  // Authorized requests of one path (without "/ISAPI" and query).
  size_t CountAuthorized(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();
  size_t FailedAuthAttempts() const { return auth_.FailedAttempts(); }

  static std::string Fixture(const std::string& fileName);

 private:
  void handle(const void* req, void* res);

  DigestAuth auth_;
  std::vector<HikRequest> log_;  // guarded by mu_
};

}  // namespace support
