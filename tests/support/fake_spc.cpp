// A stand-in SPC NVR and credential service for tests (see fake_spc.h).
#include "support/fake_spc.h"

#include <httplib.h>

#include <pugixml.hpp>

#include "support/temp_dir.h"

namespace support {
namespace {

// Plays the recorder and its credential service behind one POST handler. The path picks the
// service: one returns the credential JSON, the other checks an envelope's three credentials and
// answers by command word. Script, accepted credentials and request log share mu_, held only to
// copy or update state, not while an answer hangs. The credential answer and the accepted values
// are set separately, so a test can make them disagree.
const std::map<std::string, std::string>& defaultFixtures() {
  static const std::map<std::string, std::string> m = {
      {"get.hdd.base", "hdd.xml"},           {"get.channelmanagement.channeltype", "channeltype.xml"},
      {"get.network.base", "network.xml"},   {"get.system.info", "systeminfo.xml"},
      {"get.system.general", "general.xml"}, {"get.network.ntp", "ntp.xml"},
      {"set.network.ntp", "ok.xml"},
  };
  return m;
}

std::string garbage() { return "<envelope><body>" + support::RandomBytes(5, 300); }

}  // namespace

std::string FakeSpc::Fixture(const std::string& fileName) { return ReadFixture("spc/" + fileName); }

FakeSpc::FakeSpc() : FakeRecorder("spc", defaultFixtures()) {
  // The password holds & and <, so a client must escape it in the envelope to match here after
  // parsing.
  credential_.body = R"({"username": "spc-op", "password": "Gen&Pw<1>", "nc": "nc-0001"})";
  user_ = "spc-op";
  password_ = "Gen&Pw<1>";
  nc_ = "nc-0001";
  const auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  auto server = std::make_unique<httplib::Server>();
  server->Post(".*", h);
  Serve(std::move(server), "fake SPC");
}

// Stops the server while the fields the handler uses still exist; the base destructor runs only
// after they are gone.
FakeSpc::~FakeSpc() { Stop(); }

std::string FakeSpc::LoginURL() const { return "http://" + Address(); }

void FakeSpc::SetCredentialAnswer(std::string body) {
  std::lock_guard lock(mu_);
  credential_.body = std::move(body);
}

void FakeSpc::SetAccepted(std::string username, std::string password, std::string nc) {
  std::lock_guard lock(mu_);
  user_ = std::move(username);
  password_ = std::move(password);
  nc_ = std::move(nc);
}

void FakeSpc::SetCredentialMode(Mode mode) {
  std::lock_guard lock(mu_);
  credential_.mode = mode;
}

std::vector<SpcRequest> FakeSpc::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FakeSpc::Commands() const {
  std::vector<std::string> out;
  // Requests() locks and returns a copy, so mu_ must not be held here.
  for (const auto& r : Requests()) {
    if (r.path == "/tdkcgi") {
      out.push_back(r.command);
    }
  }
  return out;
}

void FakeSpc::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void FakeSpc::handle(const void* rawReq, void* rawRes) {
  const auto& req = *static_cast<const httplib::Request*>(rawReq);
  auto& res = *static_cast<httplib::Response*>(rawRes);
  SpcRequest rec;
  rec.path = req.path;
  rec.body = req.body;
  rec.contentType = req.get_header_value("Content-Type");

  if (req.path == "/generate-pwd") {
    Route route;
    {
      std::lock_guard lock(mu_);
      log_.push_back(rec);
      // Copied so that the wait below runs without the lock and the test can still call the
      // setters.
      route = credential_;
    }
    if (route.mode == Mode::Hang) {
      HoldUntilReleased();
    }
    res.set_content(route.mode == Mode::Garbage ? garbage() : route.body, "application/json");
    return;
  }
  if (req.path != "/tdkcgi") {
    res.status = 404;
    return;
  }
  pugi::xml_document doc;
  // A body that does not parse leaves the four fields empty, as does a missing element, and ends
  // in 401.
  if (doc.load_string(req.body.c_str())) {
    const pugi::xml_node env = doc.child("envelope");
    rec.username = env.child("header").child("username").text().get();
    rec.password = env.child("header").child("password").text().get();
    rec.nc = env.child("header").child("nc").text().get();
    rec.command = env.child("body").child("command").text().get();
  }
  Route route;
  {
    std::lock_guard lock(mu_);
    // An empty nc is refused even if SetAccepted was given an empty one.
    rec.accepted = !rec.nc.empty() && rec.username == user_ && rec.password == password_ && rec.nc == nc_;
    // Logged before the route lookup, so refused and unknown commands show up in Requests() too.
    log_.push_back(rec);
    const auto it = routes_.find(rec.command);
    // Only an accepted envelope can get 404; a refused one gets 401 whether or not its command is
    // known.
    if (rec.accepted && it == routes_.end()) {
      res.status = 404;
      return;
    }
    if (rec.accepted) {
      route = it->second;
    }
  }
  if (!rec.accepted) {
    res.status = 401;
    return;
  }
  if (route.mode == Mode::Hang) {
    HoldUntilReleased();
  }
  res.set_content(route.mode == Mode::Garbage ? garbage() : route.body, "application/xml");
}

}  // namespace support
