// A recording, scriptable stand-in for the backend HTTP service on a free loopback port (cpp-httplib).
//
// Every request is recorded (method, path, query, headers, body; for multipart forms each text field and each file
// part with its name, file name, content type, size and content) before it is answered. Answers come from a
// script per route: a JSON or text body with any status, random garbage, a large body, a slow trickle, a
// connection that never answers, or one reset in the middle of its body. A route may hold a sequence of answers:
// they are used in order and the last one repeats.
//
// Multipart bodies are read as a stream, so a test may upload hundreds of megabytes: file content beyond
// KeepFileBytes is counted (size, and a running FNV-1a hash of all of it) but not kept.
// Thread-safe: the server answers on its own threads while the test reads the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"

namespace support {

struct FakeFilePart {
  std::string name;         // form name
  std::string filename;     // file name announced by the part
  std::string contentType;  // content type of the part
  std::string content;      // the first KeepFileBytes bytes
  uint64_t size = 0;        // all bytes received
  uint64_t fnv1a = 0;       // FNV-1a 64 of all bytes received
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // the request target as sent (path and query, still encoded)
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // non-multipart bodies
  std::map<std::string, std::string> fields;                 // multipart text fields
  std::vector<std::string> partOrder;                        // names of all parts in the order received
  std::vector<FakeFilePart> files;                           // multipart file parts
  bool bodyComplete = true;                                  // false when the client stopped mid-body

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct FakeReply {
  enum class Kind { Body, Trickle, NeverAnswer, ResetMidBody };
  Kind kind = Kind::Body;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  size_t announcedLength = 0;                                // ResetMidBody: the Content-Length announced
  std::chrono::milliseconds interval{100};                   // Trickle: one byte per interval
  std::chrono::milliseconds delay{0};                        // Body: wait this long before answering
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers

  static FakeReply Json(std::string body, int status = 200);
  static FakeReply Text(std::string body, std::string contentType = "text/html", int status = 200);
  static FakeReply Status(int status, std::string body = "");
  // A redirect (301, 302, 303, 307 or 308) to `location`.
  static FakeReply Redirect(int status, std::string location);
  // Random bytes that are no JSON (and no valid UTF-8).
  static FakeReply Garbage(size_t bytes = 512);
  // A body of `bytes` bytes of one letter, sent as JSON content type.
  static FakeReply Big(size_t bytes);
  // The body one byte per interval.
  static FakeReply Trickle(std::string body, std::chrono::milliseconds interval);
  // Accepts the request and never answers until the backend stops.
  static FakeReply NeverAnswer();
  // Announces `announced` bytes, sends `first`, then closes the connection.
  static FakeReply ResetMidBody(std::string first, size_t announced);
};

class FakeBackend : public FakeHttpServer {
 public:
  FakeBackend();  // listening on 127.0.0.1, a free port
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string BaseUrl() const;

  // Answers `method` requests for `path` (exact; a path ending in '*' matches that prefix) with the replies in
  // order, the last one repeating. A later call for the same route replaces it.
  void On(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void On(const std::string& method, const std::string& path, FakeReply reply) {
    On(method, path, std::vector<FakeReply>{std::move(reply)});
  }
  // The answer for requests no route matches (404 with an empty body at first).
  void SetDefault(FakeReply reply);
  void SetKeepFileBytes(size_t n);
  // Called on the server thread once a request's head has arrived, before its body is read (method, path and
  // headers are filled in). Lets a test act while a client is in the middle of sending.
  void SetOnRequestHead(std::function<void(const RecordedRequest&)> hook);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits (real time) until at least n requests have been recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();
  // Stop() ends the answers held by NeverAnswer, Trickle and a delay; the destructor calls it.

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<FakeReply> replies;
    size_t next = 0;
  };

  FakeReply nextReply(const std::string& method, const std::string& path);
  void record(RecordedRequest r);
  void answer(const FakeReply& reply, void* response);

  std::vector<Route> routes_;                           // guarded by mu_
  FakeReply default_;                                   // guarded by mu_
  std::vector<RecordedRequest> log_;                    // guarded by mu_
  size_t keepFileBytes_ = 1 << 20;                      // guarded by mu_
  std::function<void(const RecordedRequest&)> onHead_;  // guarded by mu_
};

}  // namespace support
