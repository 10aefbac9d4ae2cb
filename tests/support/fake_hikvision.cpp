// A stand-in Hikvision NVR for tests (see fake_hikvision.h).
#include "support/fake_hikvision.h"

#include <httplib.h>

#include "support/temp_dir.h"

namespace support {
namespace {

// Answers recorder requests over HTTP from a route table that the test may rewrite while the
// server runs. The constructor fills the table, binds one handler to GET, POST and PUT, and calls
// Serve last, since requests can arrive from then on. handle reduces the target to a route, checks
// the digest, logs the request, and answers as the route's mode says. The log and the routes share
// mu_, and cv_ wakes WaitForRequests when a request is logged.
const std::map<std::string, std::string>& defaultFixtures() {
  static const std::map<std::string, std::string> m = {
      {"/Security/userCheck", "userCheck.xml"},
      {"/System/deviceInfo", "deviceInfo.xml"},
      {"/ContentMgmt/Storage/hdd/capabilities", "hdd.xml"},
      {"/AUXInfo/attributes/Channels", "channels.xml"},
      {"/System/Network/interfaces", "interfaces.xml"},
      {"/System/time", "time.xml"},
      {"/System/time/ntpServers", "ntpServers.xml"},
      {"/ContentMgmt/search", "search.xml"},
  };
  return m;
}

constexpr const char* kSetTimeAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>1</statusCode>"
    "<statusString>OK</statusString></ResponseStatus>";

// "/ISAPI/System/time?x=1" -> "/System/time".
std::string routeOf(const std::string& target) {
  std::string p = target.substr(0, target.find('?'));
  // Strips the prefix only at the start of the path. "/API/SystemConfig/DateTime/Set" therefore
  // stays whole, which is how the constructor keys that route.
  if (p.rfind("/ISAPI", 0) == 0) {
    p = p.substr(6);
  }
  return p;
}

// Every track's day request answers the same fixture unless the test set the track's own path.
constexpr const char* kDailyDistributionRoute = "/ContentMgmt/record/tracks/*/dailyDistribution";

bool isDailyDistribution(const std::string& path) {
  const std::string head = "/ContentMgmt/record/tracks/";
  const std::string tail = "/dailyDistribution";
  // The strict size test demands at least one character between head and tail, which have 27 and
  // 18. With track 101 the path has 48 characters and matches; with no track it has 45 and does
  // not.
  return path.size() > head.size() + tail.size() && path.rfind(head, 0) == 0 &&
         path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

std::string garbage() { return "<<&&" + support::RandomBytes(7, 300); }

}  // namespace

std::string FakeHikvision::Fixture(const std::string& fileName) { return ReadFixture("hikvision/" + fileName); }

FakeHikvision::FakeHikvision(std::string user, std::string password)
    : FakeRecorder("hikvision", defaultFixtures()), auth_("IP Camera(C1234)", std::move(user), std::move(password)) {
  routes_["/API/SystemConfig/DateTime/Set"] = Route{Mode::Fixture, kSetTimeAnswer};
  routes_[kDailyDistributionRoute] = Route{Mode::Fixture, Fixture("dailyDistribution.xml")};
  const auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  auto server = std::make_unique<httplib::Server>();
  server->Get(".*", h);
  server->Post(".*", h);
  server->Put(".*", h);
  server->set_keep_alive_max_count(100);
  server->set_tcp_nodelay(true);
  Serve(std::move(server), "fake NVR");
}

FakeHikvision::~FakeHikvision() { Stop(); }

void FakeHikvision::SetPassword(const std::string& password) { auth_.SetCredentials("admin", password); }

std::vector<HikRequest> FakeHikvision::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeHikvision::CountAuthorized(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : log_) {
    n += (r.authorized && routeOf(r.target) == path) ? 1 : 0;
  }
  return n;
}

// Counts the whole log afresh on each wake-up, so requests logged before the call count too and
// ClearRequests takes the count back to zero. A request is logged before it is answered, so true
// can come while the client still waits for its answer.
bool FakeHikvision::WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : log_) {
      count += (r.authorized && routeOf(r.target) == path) ? 1 : 0;
    }
    return count >= n;
  });
}

void FakeHikvision::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// The log entry comes before the route lookup, so requests that end in 404 or 401 are recorded as
// well. An unknown path gets 404 even without a valid digest.
void FakeHikvision::handle(const void* rawReq, void* rawRes) {
  const auto& req = *static_cast<const httplib::Request*>(rawReq);
  auto& res = *static_cast<httplib::Response*>(rawRes);
  const std::string path = routeOf(req.target);
  const bool authorized = auth_.Check(req);
  Route route;
  {
    std::lock_guard lock(mu_);
    log_.push_back(HikRequest{req.method, req.target, req.body, req.get_header_value("Content-Type"), authorized});
    cv_.notify_all();
    auto it = routes_.find(path);
    // A track's own path is looked up first; the shared route steps in only when that finds
    // nothing.
    if (it == routes_.end() && isDailyDistribution(path)) {
      it = routes_.find(kDailyDistributionRoute);
    }
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    // The copy lets the answer be built without mu_. HoldUntilReleased locks mu_ itself, and a
    // hanging request later sends the body copied here, whatever the test sets meanwhile.
    route = it->second;
  }
  const std::string fail401 = path == "/Security/userCheck" ? Fixture("userCheck_401.xml") : "";
  // Always401 refuses a valid digest too, yet the log still shows that request as authorized.
  if (!authorized || route.mode == Mode::Always401) {
    auth_.Challenge(res, fail401);
    return;
  }
  // Stores the sent servers as the route's body, so a later GET returns them. This runs before the
  // mode switch, so a Garbage or Hang mode does not affect the PUT.
  if (req.method == "PUT" && path == "/System/time/ntpServers") {
    std::lock_guard lock(mu_);
    routes_[path].body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + req.body;
    res.set_content(kSetTimeAnswer, "application/xml");
    return;
  }
  std::string body = route.body;
  switch (route.mode) {
    case Mode::Garbage:
      body = garbage();
      break;
    case Mode::WrongRoot:
      body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<WrongRoot><statusValue>200</statusValue></WrongRoot>";
      break;
    case Mode::TwoDocuments:
      body = route.body + "\n" + route.body;
      break;
    case Mode::Hang:
      HoldUntilReleased();
      break;
    default:
      break;
  }
  res.set_content(body, "application/xml");
}

}  // namespace support
