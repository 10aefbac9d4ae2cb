// The simulated site: wiring of the fakes, the scripted UPS and the drifting sensors.
#include "site.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/fake_hikvision.h"
#include "support/fake_huawei.h"
#include "support/fake_spc.h"
#include "support/rtsp_server.h"

namespace sitesim {
namespace {

using support::FakeReply;

// Builds a simulated site out of fake servers and keeps its changing state: UPS mode, battery,
// temperatures, humidity and serial link. The recorder and the backend are reached through
// TcpFront objects, so they can vanish and return on the same address while the fakes behind them
// keep running. UPS state leaves through StatusLine, either pushed or as the answer to a query,
// and a thread sends drifting sensor readings at a fixed period. Word turns text commands into
// calls on these parts. mu_ guards the changing state and is released before anything is sent to
// the microcontroller, whose responder takes it too.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The brand names the backend keeps; the agent lowers them into its family names.
std::string brandOf(const std::string& family) {
  if (family == "hikvision") {
    return "HikVision";
  }
  if (family == "huawei") {
    return "Huawei";
  }
  return "SPC";
}

// JSON text of a string value (the values here are plain, but a password may hold anything).
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// YAML text of a string value.
std::string yamlQuoted(const std::string& s) { return jsonText(s); }

}  // namespace

// The names equal the words that Word accepts for the modes; "?" covers a value outside the enum.
const char* UpsModeName(UpsMode m) {
  switch (m) {
    case UpsMode::Normal:
      return "normal";
    case UpsMode::MainsFail:
      return "mains-fail";
    case UpsMode::LowBattery:
      return "low-battery";
    case UpsMode::SelfTest:
      return "self-test";
  }
  return "?";
}

// Throws on an empty link path, an unknown family or an RTSP server that does not start. The order
// matters: the fake recorder gives the address its front forwards to, and both fronts must exist
// before the replies below, which embed their ports through NvrAddress and BackendUrl. The seed
// fixes the random sequence behind the sensor drift.
Site::Site(SiteOptions options) : options_(std::move(options)), rng_(options_.seed) {
  if (options_.serialLink.empty()) {
    throw std::runtime_error("sitesim: no path for the serial link name");
  }
  std::string nvrAddress;
  std::string loginUrl;
  std::vector<std::string> cameraPaths;
  if (options_.family == "hikvision") {
    hik_ = std::make_unique<support::FakeHikvision>(options_.nvrUser, options_.nvrPassword);
    nvrAddress = hik_->Address();
    // The live streams of the recorder's two channels (stream ids 101 and 202).
    cameraPaths = {"/ISAPI/streaming/channels/101", "/ISAPI/streaming/channels/202"};
  } else if (options_.family == "huawei") {
    huawei_ = std::make_unique<support::FakeHuawei>(options_.nvrUser, options_.nvrPassword);
    nvrAddress = huawei_->Address();
  } else if (options_.family == "spc") {
    spc_ = std::make_unique<support::FakeSpc>();
    nvrAddress = spc_->Address();
    loginUrl = spc_->LoginURL();
  } else {
    throw std::runtime_error("sitesim: unknown recorder family " + options_.family);
  }
  // Stays 0 without cameras or for a family with no camera paths; the front then sends every
  // connection to the recorder.
  int rtspPort = 0;
  if (options_.cameras && !cameraPaths.empty()) {
    support::RtspServer::Options ro;
    ro.user = options_.nvrUser;
    ro.password = options_.nvrPassword;
    ro.aliases = cameraPaths;
    rtsp_ = std::make_unique<support::RtspServer>(ro);
    if (!rtsp_->ok()) {
      throw std::runtime_error("sitesim: the RTSP test server did not start (GStreamer RTSP server missing?)");
    }
    rtspPort = rtsp_->port();
  }
  nvrFront_ = std::make_unique<TcpFront>(portOf(nvrAddress), rtspPort);
  backendFront_ = std::make_unique<TcpFront>(backend_.port());

  // The site record the agent fetches. Doubled braces are literal ones for fmt, and jsonText
  // supplies the quotes around each string. The recorder's address is that of the front, not of
  // the fake, so nvr-down really cuts the agent off.
  const std::string site =
      fmt::format(R"({{"success":true,"data":[{{"id":{},"asu":{},"creds_nvr_ip":{},"creds_nvr_username":{},)"
                  R"("creds_nvr_password":{},"creds_nvr_url_login":{},"nvr":{{"brand_nama":{}}},)"
                  R"("ups":{{"brand_nama":"ICA SE3100"}}}}]}})",
                  options_.siteId, jsonText(options_.asu), jsonText(NvrAddress()), jsonText(options_.nvrUser),
                  jsonText(options_.nvrPassword), jsonText(loginUrl), jsonText(brandOf(options_.family)));
  backend_.On("GET", "/api/v1/sites/mid/*", FakeReply::Json(site));
  backend_.On("POST", "/api/v1/sites/info_notif/*", FakeReply::Json(R"({"success":true})"));
  backend_.On(
      "POST", "/api/v1/uploads/file",
      FakeReply::Json(fmt::format(
          R"({{"success":true,"cmd":"upload","data":{{"path":"sitesim/capture","full_path":"{}/files/capture"}}}})",
          BackendUrl())));
  backend_.On("POST", "/api/v1/uploads/file/logs*", FakeReply::Json(R"({"success":true})"));
  backend_.On("POST", "/api/v1/uploads", FakeReply::Json(R"({"success":true})"));
  backend_.On("GET", "/api/v1/history/sites/logs/check*",
              FakeReply::Json(R"({"success":true,"message":"ok","data":[]})"));
  backend_.On("GET", "/api/v1/schedule/config", FakeReply::Json("[]"));
  // Captures may be large; the records keep only their head.
  backend_.SetKeepFileBytes(4096);

  // The responder is set before the link name is made, so a program opening the link finds its
  // commands answered.
  micro_.SetResponder([this](const std::string& cmd) { return respond(cmd); });
  micro_.LinkAt(options_.serialLink);
  // Started last, because the loop uses the microcontroller and the state set up before it.
  sensors_ = std::jthread([this](std::stop_token st) { sensorLoop(st); });
}

Site::~Site() {
  // The sensor thread is stopped before anything it uses is taken down. The responder goes next,
  // since it captures this object, and then the fronts, whose workers are joined while the servers
  // behind them still exist.
  sensors_.request_stop();
  if (sensors_.joinable()) {
    sensors_.join();
  }
  micro_.SetResponder(nullptr);
  nvrFront_.reset();
  backendFront_.reset();
}

std::string Site::BackendUrl() const { return "http://127.0.0.1:" + std::to_string(backendFront_->port()); }
std::string Site::NvrAddress() const { return "127.0.0.1:" + std::to_string(nvrFront_->port()); }
bool Site::CamerasOk() const { return rtsp_ && rtsp_->ok(); }

std::string Site::AgentConfig(int mqttPort) const {
  std::ostringstream y;
  y << "mqtt:\n"
    << "  server: 127.0.0.1\n"
    << "  port: " << mqttPort << "\n"
    << "  password: " << yamlQuoted("sitesim") << "\n"
    << "monstats:\n"
    << "  api:\n"
    << "    url: " << yamlQuoted(BackendUrl()) << "\n"
    << "  ups:\n"
    << "    usbdevlock: " << yamlQuoted(SerialLink()) << "\n";
  return y.str();
}

// Mains-fail and self-test leave the battery value alone, so an outage drains from wherever it
// stood. The lock ends before PushStatus, because StatusLine takes it again.
void Site::SetUpsMode(UpsMode mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    if (mode == UpsMode::SelfTest) {
      selfTestEnd_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    }
    if (mode == UpsMode::Normal) {
      battery_ = 2.25;
    } else if (mode == UpsMode::LowBattery) {
      battery_ = 1.80;
    }
  }
  PushStatus();
}

UpsMode Site::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

std::string Site::StatusLine() {
  std::lock_guard lock(mu_);
  // A self-test ends here, when a line is next built after its time is up, not by a timer; until
  // then Mode still reports it.
  if (mode_ == UpsMode::SelfTest && std::chrono::steady_clock::now() >= selfTestEnd_) {
    mode_ = UpsMode::Normal;
  }
  // Megatec status bits, left to right: utility fail, battery low, bypass, UPS failed, standby, test in
  // progress, shutdown active, beeper on.
  const char* bits = "00000000";
  double input = 229.0;
  switch (mode_) {
    case UpsMode::Normal:
      break;
    case UpsMode::MainsFail:
      bits = "10000001";
      input = 0.0;
      // One step per line built, whether by query, push or the "status" word: from 2.25 the floor
      // of 1.85 is reached after about 40 lines. Coming from low-battery, 1.80 is lifted to 1.85.
      battery_ = std::max(1.85, battery_ - 0.01);  // the battery runs down while it carries the load
      break;
    case UpsMode::LowBattery:
      bits = "11000001";
      input = 0.0;
      break;
    case UpsMode::SelfTest:
      bits = "00000100";
      break;
  }
  // In normal mode with a battery value of 2.25 the line begins "UPS#Q1#(229.0 229.0 230.0 012
  // 50.0 2.25", followed by the UPS temperature and the bits.
  return fmt::format("UPS#Q1#({:.1f} {:.1f} 230.0 012 50.0 {:.2f} {:.1f} {}\r\n", input, input, battery_, upsTemp_,
                     bits);
}

void Site::PushStatus() { micro_.Send(StatusLine()); }

void Site::PushSensors() {
  std::string lines;
  {
    std::lock_guard lock(mu_);
    // A random walk: each call adds a normal step with deviation 0.3, tripled for humidity and cut
    // to a third for the UPS temperature. The clamps keep long runs in a plausible range. The UPS
    // temperature shows up only in the status line.
    std::normal_distribution<double> step(0.0, 0.3);
    roomTemp_ = std::clamp(roomTemp_ + step(rng_), 20.0, 34.0);
    humidity_ = std::clamp(humidity_ + 3 * step(rng_), 35.0, 80.0);
    upsTemp_ = std::clamp(upsTemp_ + step(rng_) / 3, 29.0, 34.0);
    // \xC2\xB0 is the degree sign in UTF-8. The literal is split before "C" because C is a hex
    // digit and would otherwise be read as part of the escape.
    lines = fmt::format(
        "SENSOR#TEMP#{:.1f}\xC2\xB0"
        "C\r\nSENSOR#HUMI#{:.0f}%\r\n",
        roomTemp_, humidity_);
  }
  micro_.Send(lines);
}

// The microcontroller's answers: the status query follows the scripted UPS; a self-test command ("T" and two
// digits of minutes) or its cancel ("CT") switches the UPS, which answers nothing to them, as a real one.
std::string Site::respond(const std::string& command) {
  if (command == "CMD#UPS#Q1") {
    return StatusLine();
  }
  if (command.rfind("CMD#UPS#T", 0) == 0) {
    int minutes = 1;
    try {
      // The digits start at index 9: "CMD#UPS#T05" gives 5. Zero is raised to 1, and text that is
      // no number, or too large a one, leaves the default of 1.
      minutes = std::max(1, std::stoi(command.substr(9)));
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mu_);
    // Replaces whatever mode was set, and the UPS goes to normal when the test ends, even if
    // mains-fail came before it.
    mode_ = UpsMode::SelfTest;
    selfTestEnd_ = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    return "";
  }
  if (command == "CMD#UPS#CT") {
    std::lock_guard lock(mu_);
    // Only a running test is cancelled, so the command cannot end a scripted outage.
    if (mode_ == UpsMode::SelfTest) {
      mode_ = UpsMode::Normal;
    }
    return "";
  }
  return "";
}

void Site::sensorLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // The predicate is always false, so the wait lasts a full period unless a stop request wakes
      // it early. It returns false in both cases, and the check after it tells them apart.
      if (cv.wait_for(lock, stop, options_.sensorPeriod, [] { return false; })) {
        break;
      }
    }
    if (stop.stop_requested()) {
      break;
    }
    // While the serial link is down the readings neither drift nor get sent.
    if (SerialUp()) {
      PushSensors();
    }
  }
}

void Site::SetBackendUp(bool up) {
  if (up) {
    backendFront_->Up();
  } else {
    backendFront_->Down();
  }
}

// With cameras on, their streams pass through the same front, so they are cut and return together
// with the recorder's web service.
void Site::SetNvrUp(bool up) {
  if (up) {
    nvrFront_->Up();
  } else {
    nvrFront_->Down();
  }
}

void Site::SetSerialUp(bool up) {
  {
    std::lock_guard lock(mu_);
    // Repeating the current state does nothing, so ComeBack and Vanish are called only on a real
    // change.
    if (serialUp_ == up) {
      return;
    }
    serialUp_ = up;
  }
  if (up) {
    micro_.ComeBack();
  } else {
    micro_.Vanish();
  }
}

bool Site::SerialUp() const {
  std::lock_guard lock(mu_);
  return serialUp_;
}

std::string Site::Help() {
  return "words: normal | mains-fail | low-battery | self-test | push | sensors | "
         "backend-down | backend-up | nvr-down | nvr-up | serial-down | serial-up | status | help | quit";
}

// Returns the text to show, or an empty string for an unknown word, which the callers report. It
// may run on the console thread and the MQTT thread.
std::string Site::Word(const std::string& raw) {
  std::string word = raw;
  // For blank input find_first_not_of gives npos and the whole string is erased; the next line
  // then computes npos + 1 = 0, which is valid on an empty string.
  word.erase(0, word.find_first_not_of(" \t\r\n"));
  word.erase(word.find_last_not_of(" \t\r\n") + 1);
  const struct {
    const char* word;
    UpsMode mode;
  } modes[] = {{"normal", UpsMode::Normal},
               {"mains-fail", UpsMode::MainsFail},
               {"low-battery", UpsMode::LowBattery},
               {"self-test", UpsMode::SelfTest}};
  for (const auto& m : modes) {
    if (word == m.word) {
      SetUpsMode(m.mode);
      return std::string("UPS: ") + UpsModeName(m.mode);
    }
  }
  if (word == "push") {
    PushStatus();
    return "UPS: status line sent";
  }
  if (word == "sensors") {
    PushSensors();
    return "sensors: lines sent";
  }
  const struct {
    const char* what;
    void (Site::*set)(bool);
  } parts[] = {{"backend", &Site::SetBackendUp}, {"nvr", &Site::SetNvrUp}, {"serial", &Site::SetSerialUp}};
  for (const auto& p : parts) {
    for (const bool up : {false, true}) {
      // "nvr-down" matches the part "nvr" with up false and calls SetNvrUp(false) through the
      // member pointer.
      if (word == std::string(p.what) + (up ? "-up" : "-down")) {
        (this->*p.set)(up);
        return std::string(p.what) + (up ? " is back" : " has gone away");
      }
    }
  }
  if (word == "status") {
    return fmt::format("UPS {} | backend {} | nvr {} | serial {} | {}", UpsModeName(Mode()),
                       BackendUp() ? "up" : "down", NvrUp() ? "up" : "down", SerialUp() ? "up" : "down", [&] {
                         std::string s = StatusLine();
                         // Drops the closing \r\n so the report stays on one line.
                         return s.substr(0, s.size() - 2);
                       }());
  }
  if (word == "help") {
    return Help();
  }
  return "";
}

}  // namespace sitesim
