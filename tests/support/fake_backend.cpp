// The backend stand-in: cpp-httplib on loopback, every request recorded, answers from a per-route script.
#include "support/fake_backend.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <random>

namespace support {
namespace {

// Records each HTTP request a client sends and answers it from replies the test has queued per
// route. A handler fills a RecordedRequest, runs the head hook, reads the body if the method takes
// one, picks the reply with nextReply, logs the request with record and only then sends the reply
// with answer. Server threads and the test share the routes, log and settings under mu_, and cv_
// wakes tests that wait for requests. Handlers copy what they need out of the lock, so slow
// replies do not block the test.
constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Carries its state in h, so hashing a part chunk by chunk gives the same result as hashing it
// whole. The multiplication is meant to wrap at 64 bits.
void fnv(uint64_t& h, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= kFnvPrime;
  }
}

bool routeMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      return v;
    }
  }
  return "";
}

// Tells an absent header from one with an empty value, which Header returns alike.
bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return strcasecmp(kv.first.c_str(), name.c_str()) == 0; });
}

FakeReply FakeReply::Json(std::string body, int status) {
  FakeReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

FakeReply FakeReply::Text(std::string body, std::string contentType, int status) {
  FakeReply r;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  r.status = status;
  return r;
}

FakeReply FakeReply::Status(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

FakeReply FakeReply::Redirect(int status, std::string location) {
  FakeReply r = Status(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeReply FakeReply::Garbage(size_t bytes) {
  FakeReply r;
  // The fixed seed gives the same bytes on every run, so a failing test can be repeated.
  std::mt19937 rng(12345);
  r.body.resize(bytes);
  for (char& c : r.body) {
    c = static_cast<char>(rng() & 0xff);
  }
  if (!r.body.empty()) {
    r.body[0] = '\xff';  // never a valid start of JSON
  }
  r.contentType = "application/octet-stream";
  return r;
}

FakeReply FakeReply::Big(size_t bytes) {
  FakeReply r;
  r.body.assign(bytes, 'x');
  return r;
}

FakeReply FakeReply::Trickle(std::string body, std::chrono::milliseconds interval) {
  FakeReply r;
  r.kind = Kind::Trickle;
  r.body = std::move(body);
  r.interval = interval;
  return r;
}

FakeReply FakeReply::NeverAnswer() {
  FakeReply r;
  r.kind = Kind::NeverAnswer;
  return r;
}

FakeReply FakeReply::ResetMidBody(std::string first, size_t announced) {
  FakeReply r;
  r.kind = Kind::ResetMidBody;
  r.body = std::move(first);
  // Keeps the announced length at least one byte above what is sent, so the body is always cut
  // short: "abc" with 2 announced becomes 4.
  r.announcedLength = std::max(announced, r.body.size() + 1);
  return r;
}

FakeBackend::FakeBackend() {
  // Set without the lock because no server thread exists yet.
  default_ = FakeReply::Status(404);
  auto server = std::make_unique<httplib::Server>();
  // One request per connection: the agent's client never reuses one, and no worker lingers in keep-alive at stop.
  server->set_keep_alive_max_count(1);
  // The largest size_t lifts the library's limit on body size, so big uploads reach the handlers.
  server->set_payload_max_length(static_cast<size_t>(-1));

  auto fill = [this](const httplib::Request& req, RecordedRequest& r) {
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.query.insert(req.params.begin(), req.params.end());
    r.headers.assign(req.headers.begin(), req.headers.end());
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      // Copies the hook and calls it outside the lock, so it may call On or other locking methods
      // without a deadlock. As the reply is chosen later, a hook can still change the answer to
      // this very request.
      hook = onHead_;
    }
    if (hook) {
      hook(r);
    }
  };

  server->Get(".*", [this, fill](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    fill(req, r);
    const FakeReply reply = nextReply(r.method, r.path);
    // Logged before the answer goes out, so a test that has its response already finds the request
    // in the log. The reply is picked first because the record is moved away here.
    record(std::move(r));
    answer(reply, &res);
  });

  auto withBody = [this, fill](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    RecordedRequest r;
    fill(req, r);
    size_t keep = 0;
    {
      std::lock_guard lock(mu_);
      // Read once per request, so a change during an upload applies to later requests only.
      keep = keepFileBytes_;
    }
    if (req.is_multipart_form_data()) {
      FakeFilePart* current = nullptr;
      std::string* field = nullptr;
      // The reader returns false when the body breaks off; what arrived until then is still
      // recorded.
      r.bodyComplete = reader(
          [&](const httplib::MultipartFormData& part) {
            r.partOrder.push_back(part.name);
            if (part.filename.empty()) {
              // Text fields with the same name are joined into one string, while partOrder lists
              // each of them.
              field = &r.fields[part.name];
              current = nullptr;
            } else {
              r.files.push_back(FakeFilePart{part.name, part.filename, part.content_type, "", 0, kFnvOffset});
              // Adding a file may move the vector's elements, so this pointer is taken anew for
              // each file part and used only until the next part starts.
              current = &r.files.back();
              field = nullptr;
            }
            return true;
          },
          [&](const char* data, size_t n) {
            if (field != nullptr) {
              field->append(data, n);
            } else if (current != nullptr) {
              // With keep 10, 8 bytes held and a chunk of 5, room is 2: two bytes are stored, but
              // size and hash take all five.
              const size_t room = current->content.size() < keep ? keep - current->content.size() : 0;
              current->content.append(data, std::min(room, n));
              current->size += n;
              fnv(current->fnv1a, data, n);
            }
            return true;
          });
    } else {
      r.bodyComplete = reader([&](const char* data, size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    const FakeReply reply = nextReply(r.method, r.path);
    record(std::move(r));
    answer(reply, &res);
  };
  server->Post(".*", withBody);
  server->Put(".*", withBody);
  server->Patch(".*", withBody);
  server->Delete(".*", withBody);
  // Comes last, since the handlers and the default reply must be in place before requests arrive.
  Serve(std::move(server), "fake backend");
}

// Stops here and not just in the base class, whose destructor runs after the routes and log used
// by the handlers are gone.
FakeBackend::~FakeBackend() { Stop(); }

std::string FakeBackend::BaseUrl() const { return "http://" + Address(); }

void FakeBackend::On(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
  // nextReply computes size() - 1, which would wrap around for an empty list.
  if (replies.empty()) {
    throw std::invalid_argument("fake backend: a route needs at least one reply");
  }
  std::lock_guard lock(mu_);
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.replies = std::move(replies);
      r.next = 0;
      return;
    }
  }
  routes_.push_back(Route{method, path, std::move(replies), 0});
}

void FakeBackend::SetDefault(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeBackend::SetKeepFileBytes(size_t n) {
  std::lock_guard lock(mu_);
  keepFileBytes_ = n;
}

void FakeBackend::SetOnRequestHead(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mu_);
  onHead_ = std::move(hook);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeBackend::RequestCount() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

bool FakeBackend::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  // WaitForRequests counts from zero again after this; the routes keep their position in their
  // reply lists.
  log_.clear();
}

FakeReply FakeBackend::nextReply(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  // The first matching route in order of registration wins, so an exact path must be added before
  // a prefix that covers it.
  for (Route& r : routes_) {
    if (r.method == method && routeMatches(r.path, path)) {
      // With replies A and B, next goes 0, 1, 2 and stays there, giving A, B, B and so on.
      const size_t i = std::min(r.next, r.replies.size() - 1);
      if (r.next < r.replies.size()) {
        ++r.next;
      }
      return r.replies[i];
    }
  }
  return default_;
}

void FakeBackend::record(RecordedRequest r) {
  {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(r));
  }
  // Wakes all waiters, as each may be waiting for a different count.
  cv_.notify_all();
}

void FakeBackend::answer(const FakeReply& reply, void* response) {
  // The cast holds only if the caller passes a httplib::Response.
  auto& res = *static_cast<httplib::Response*>(response);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    res.set_header(name, value);
  }
  switch (reply.kind) {
    case FakeReply::Kind::Body:
      if (reply.delay.count() > 0 && WaitStop(reply.delay)) {
        res.status = 503;
        return;
      }
      res.set_content(reply.body, reply.contentType);
      return;
    case FakeReply::Kind::NeverAnswer:
      WaitStop(std::chrono::hours(24));
      res.status = 503;
      return;
    case FakeReply::Kind::Trickle: {
      // The library calls the provider after this function has returned, so the lambda needs its
      // own copies and not references to reply.
      const std::string body = reply.body;
      const auto interval = reply.interval;
      res.set_content_provider(body.size(), reply.contentType,
                               [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (WaitStop(interval)) {
                                   return false;
                                 }
                                 return sink.write(body.data() + offset, 1);
                               });
      return;
    }
    case FakeReply::Kind::ResetMidBody: {
      const std::string first = reply.body;
      res.set_content_provider(reply.announcedLength, reply.contentType,
                               [first](size_t offset, size_t, httplib::DataSink& sink) {
                                 // For "abc" with 10 announced, the first call sends 3 bytes and
                                 // the second, at offset 3, ends the transfer.
                                 if (offset < first.size()) {
                                   return sink.write(first.data() + offset, first.size() - offset);
                                 }
                                 return false;  // closes the connection short of the announced length
                               });
      return;
    }
  }
}

}  // namespace support
