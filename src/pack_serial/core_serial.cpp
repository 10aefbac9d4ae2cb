// The serial link: port lookup, reader, dispatcher, UPS poller and the command writers.
#include "pack_serial/core_serial.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "helpers/timer.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "pack_serial/line_protocol.h"
#include "pack_serial/seams.h"
#include "pack_ups/battery_check.h"
#include "pack_ups/report.h"
#include "setting/config.h"

namespace pack_serial {
namespace {

constexpr auto kRetryDelay = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::seconds(5);
constexpr auto kQueryPause = std::chrono::seconds(1);
constexpr double kStaleSeconds = 10;
// After the open has been given up, the lookup is tried again at this pace, so an adapter plugged back in brings
// the UPS back without a restart.
constexpr auto kGiveUpRetry = std::chrono::seconds(60);

struct Link {
  std::mutex portMu;
  std::shared_ptr<SerialPort> MyPort;  // guarded by portMu

  std::atomic<bool> portOK{false};
  std::atomic<bool> listenRuning{false};
  std::atomic<bool> ctlReqToUps{false};
  std::atomic<int> baudratePort{115200};
  std::atomic<int> methodKabelBridge{0};
  std::atomic<int> openComeErrCount{0};

  std::mutex mu;
  std::string usbLockPortName;         // guarded by mu
  models::Time ctlReqDtLast;           // guarded by mu
  std::shared_ptr<PortLister> lister;  // guarded by mu; nullptr means the platform's
};

Link& link() {
  static Link* l = new Link();
  return *l;
}

std::string lockName() {
  std::lock_guard lock(link().mu);
  return link().usbLockPortName;
}

std::shared_ptr<PortLister> lister() {
  std::lock_guard lock(link().mu);
  if (!link().lister) {
    link().lister = SystemPortLister();
  }
  return link().lister;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool isUsbSerialName(const std::string& name) { return contains(name, "/dev/ttyUSB") && !contains(name, "/dev/ttyS"); }

// A stable device name (a udev symlink such as /dev/ttyUPS, a pseudo-terminal) is not in the platform's list;
// when the lock names such a terminal device and it exists, it joins the end of the list as a non-USB port.
bool lockDeviceExists(const std::string& lock) {
  struct stat st {};
  return !lock.empty() && ::stat(lock.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The name rules for the port at `index` of `count` (a later choice replaces an earlier one).
void nameRule(const std::string& name, bool isLast, const std::string& lock, std::string& chosen) {
  if (isLast && chosen.empty() && isUsbSerialName(name)) {
    chosen = name;
  }
  if (!lock.empty()) {
    if (name == lock) {
      chosen = name;
    }
  } else if (isUsbSerialName(name)) {
    chosen = name;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The walk over the detailed list; a bridge chip's vendor id wins at once and becomes the lock name.
std::string walkDetailed(const std::vector<PortDetail>& ports, const std::string& lock) {
  std::string chosen;
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortDetail& p = ports[i];
    if (!p.product.empty()) {
      helpers::Print(fmt::format("   Product Name: {}\n", helpers::PeerText(p.product)));
    }
    if (p.isUSB) {
      helpers::Print(fmt::format("   USB ID      : {}:{}\n", p.vid, p.pid));
      helpers::Print(fmt::format("   USB serial  : {}\n", helpers::PeerText(p.serialNumber)));
      const std::string vid = lower(p.vid);
      if (vid == "10c4" || vid == "1a86" || vid == "0403") {
        std::lock_guard guard(link().mu);
        link().usbLockPortName = p.name;
        return p.name;
      }
    }
    nameRule(p.name, i + 1 == ports.size(), lock, chosen);
  }
  return chosen;
}

std::string walkNames(PortLister& l, const std::string& lock) {
  std::vector<std::string> names;
  std::string err;
  if (!l.NameList(names, err)) {
    helpers::Println("Error: " + err);
    return "";
  }
  if (!lock.empty() && std::find(names.begin(), names.end(), lock) == names.end() && lockDeviceExists(lock)) {
    names.push_back(lock);
  }
  if (names.empty()) {
    helpers::Println("No serial ports found!");
  }
  std::string chosen;
  std::string all;
  for (size_t i = 0; i < names.size(); ++i) {
    helpers::Print(fmt::format("Found port: {}\n", names[i]));
    nameRule(names[i], i + 1 == names.size(), lock, chosen);
    all += (i == 0 ? "" : " ") + names[i];
  }
  helpers::Println("Available ports are :", "[" + all + "]");
  return chosen;
}

// Runs `f` when the scope ends, whatever way it ends.
template <typename F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

void setCtlReq(int64_t v) {
  models::State().With([v](models::Shared& s) { s.My_RespAllData.Data.UPSData.CtlReq = v; });
}

// The poller: a job of the shared timer. A tick that finds the UPS data stale sends its queries one second apart,
// each query a step of its own, so the timer thread never waits.
struct Poller {
  enum class Step { Tick, Identity, Status };
  Step step = Step::Tick;
  helpers::TimePoint tick;  // the due time of the current tick
};

std::mutex g_pollerMu;
helpers::Timer::JobId g_pollerJob = 0;  // guarded by g_pollerMu

bool fieldEmpty(bool rating) {
  return models::State().With([rating](models::Shared& s) {
    const auto& u = s.My_RespAllData.Data.UPSData;
    return rating ? u.F.empty() : u.Model.empty();
  });
}

// The first query of a stale tick: the rating while it is unknown, else on to the identity.
std::optional<helpers::TimePoint> startQueries(Poller& p) {
  setCtlReq(1);
  p.step = Poller::Step::Identity;
  if (fieldEmpty(true)) {
    SendStringToSerial("CMD#UPS#F");
    return helpers::Now() + kQueryPause;
  }
  return std::nullopt;
}

std::optional<helpers::TimePoint> identityQuery(Poller& p) {
  p.step = Poller::Step::Status;
  if (fieldEmpty(false)) {
    SendStringToSerial("CMD#UPS#I");
    return helpers::Now() + kQueryPause;
  }
  return std::nullopt;
}

void statusQuery() {
  Link& l = link();
  SendStringToSerial("CMD#UPS#Q1");
  {
    std::lock_guard lock(l.mu);
    l.ctlReqDtLast = models::Time::At(helpers::Now());
  }
  l.ctlReqToUps = false;
}

// Whether this tick finds the UPS data stale (10 s or older); clears the request flag when it is fresh again.
bool staleTick(helpers::TimePoint now) {
  Link& l = link();
  const models::Time last =
      models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.UPSData.LastUpdateData; });
  const double age =
      last.IsZero() ? std::numeric_limits<double>::infinity() : std::chrono::duration<double>(now - last.tp).count();
  if (age >= kStaleSeconds) {
    l.ctlReqToUps = true;
    return true;
  }
  l.ctlReqToUps = false;
  models::Time sent;
  {
    std::lock_guard lock(l.mu);
    sent = l.ctlReqDtLast;
  }
  if (sent.IsZero() || std::chrono::duration<double>(now - sent.tp).count() >= kStaleSeconds) {
    setCtlReq(0);
  }
  return false;
}

// One step of the poller; returns when the next step is due.
std::optional<helpers::TimePoint> pollStep(Poller& p, helpers::TimePoint due) {
  std::optional<helpers::TimePoint> pause;
  if (p.step == Poller::Step::Tick) {
    p.tick = due;
    if (staleTick(helpers::Now())) {
      pause = startQueries(p);
    }
  }
  if (!pause && p.step == Poller::Step::Identity) {
    pause = identityQuery(p);
  }
  if (!pause && p.step == Poller::Step::Status) {
    statusQuery();
  }
  if (pause) {
    return pause;
  }
  p.step = Poller::Step::Tick;
  // Like a ticker, ticks that fell due while this one ran are dropped.
  auto next = p.tick + kTick;
  for (const auto now = helpers::Now(); next <= now;) {
    next += kTick;
  }
  return next;
}

}  // namespace

std::string ChoosePort() {
  helpers::Print("setPort....");
  const std::string lock = lockName();
  std::shared_ptr<PortLister> ports = lister();
  std::vector<PortDetail> details;
  std::string err;
  const bool detailedOk = ports->DetailedList(details, err);
  if (!detailedOk) {
    helpers::Println(err);
  } else if (!lock.empty() &&
             std::none_of(details.begin(), details.end(), [&](const PortDetail& d) { return d.name == lock; }) &&
             lockDeviceExists(lock)) {
    details.push_back(PortDetail{lock, "", false, "", "", ""});
  }
  if (details.empty()) {
    helpers::Println("No serial ports found!");
  }
  return detailedOk && !details.empty() ? walkDetailed(details, lock) : walkNames(*ports, lock);
}

std::pair<std::shared_ptr<SerialPort>, bool> setPort(std::stop_token stop) {
  Link& l = link();
  while (!stop.stop_requested()) {
    const std::string chosen = ChoosePort();
    if (!chosen.empty()) {
      helpers::Println("Opening Serial Port...", chosen);
      std::string openErr;
      std::shared_ptr<SerialPort> port = SerialPort::Open(chosen, l.baudratePort.load(), openErr);
      if (port) {
        QLOG("Serial Port opened");
        models::Site().SerialOpened(chosen, helpers::Now());
        l.openComeErrCount = 0;
        {
          // Stored before it is marked usable, so a writer never finds the flag without the handle.
          std::lock_guard guard(l.portMu);
          l.MyPort = port;
          l.portOK = true;
        }
        return {port, true};
      }
      const int failures = ++l.openComeErrCount;
      helpers::Println("Error: " + openErr);
      models::Site().SerialDown(chosen, "cannot open the port: " + openErr, helpers::Now());
      if (failures > kMaxRetryOpenCom) {
        QLOG("Error: Max Open Serial Port Retry Reached");
        return {nullptr, false};
      }
      helpers::SleepFor(kRetryDelay, stop);
      continue;
    }

    helpers::Println("UPS Lost Connection<br>");
    QLOG("UPS Lost Connection<br>");
    models::Site().SerialDown(lockName(), "no serial port found", helpers::Now());
    pack_ups::NotifyUps("UPS Lost Connection<br>", 0, "", "");
    helpers::SleepFor(kRetryDelay, stop);
  }
  return {nullptr, false};
}

void readSerialCom(Rendezvous<std::string>& queue, std::stop_token stop) {
  Link& l = link();
  // Whatever way the reader ends (a failed port, a stop, a failure caught below), the port is closed before the
  // next lookup, writers stop reaching for it, and the dispatcher learns of it.
  ScopeExit cleanup{[&l, &queue] {
    l.listenRuning = false;
    {
      std::lock_guard guard(l.portMu);
      l.MyPort.reset();
      l.portOK = false;
    }
    queue.Close();
  }};
  helpers::RecoverFromPanic([&] {
    auto [port, ok] = setPort(stop);
    while (!ok) {
      if (stop.stop_requested()) {
        return;
      }
      helpers::Println("Error: Port not opened");
      if (!helpers::SleepFor(kGiveUpRetry, stop)) {
        return;
      }
      std::tie(port, ok) = setPort(stop);
    }

    std::vector<char> buf(kLenByteBuff);
    for (;;) {
      const ReadResult r = port->Read(buf.data(), buf.size(), stop);
      if (r.kind == ReadResult::Kind::Stopped) {
        break;
      }
      if (r.kind == ReadResult::Kind::Error) {
        l.portOK = false;
        helpers::Println(r.error);
        models::Site().SerialDown("", "reading failed: " + r.error, helpers::Now());
        l.listenRuning = false;
        break;
      }
      if (r.kind == ReadResult::Kind::EndOfData) {
        helpers::Println("\nEOF");
        models::Site().SerialDown("", "the device hung up", helpers::Now());
        l.listenRuning = false;
        break;
      }
      l.portOK = true;
      l.listenRuning = true;
      {
        std::lock_guard guard(l.portMu);
        port->Drain();
      }
      if (!queue.Put(std::string(buf.data(), r.bytes)) || !l.listenRuning) {
        break;
      }
    }
  });
}

void alwaysRun(std::stop_token stop) {
  Link& l = link();
  while (!stop.stop_requested()) {
    Rendezvous<std::string> queue;
    std::jthread reader([&queue](std::stop_token st) {
      helpers::NameThisThread("qv-serial-rd");
      readSerialCom(queue, st);
    });
    std::stop_callback forward(stop, [&reader] { reader.request_stop(); });
    ScopeExit release{[&queue, &reader] {
      queue.Close();
      reader.request_stop();
    }};
    for (;;) {
      std::optional<std::string> chunk = queue.Take();
      if (!chunk) {
        helpers::Println("Channel Close false");
        break;
      }
      if (l.listenRuning) {
        RawSerialToQuorvex(*chunk);
        continue;
      }
      helpers::Println("Channel Close true");
      break;
    }
    if (stop.stop_requested()) {
      return;
    }
    if (!l.listenRuning) {
      helpers::Println("Mengulang Open alwaysRun");
    }
  }
}

void StartPoller() {
  std::lock_guard lock(g_pollerMu);
  if (g_pollerJob != 0) {
    return;
  }
  auto poller = std::make_shared<Poller>();
  g_pollerJob = helpers::SharedTimer().Add(helpers::Now() + kTick, [poller](helpers::TimePoint due) {
    std::optional<helpers::TimePoint> next;
    // A failure inside a step is caught, and the poller carries on with its next tick.
    helpers::RecoverFromPanic([&] { next = pollStep(*poller, due); });
    if (!next) {
      poller->step = Poller::Step::Tick;
      next = due + kTick;
    }
    return next;
  });
}

void StopPoller() {
  helpers::Timer::JobId job = 0;
  {
    std::lock_guard lock(g_pollerMu);
    job = std::exchange(g_pollerJob, 0);
  }
  if (job != 0) {
    helpers::SharedTimer().Cancel(job);
  }
}

void isAuto(std::stop_token stop) {
  StartPoller();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  StopPoller();
}

void init_PS(std::stop_token stop) {
  link().listenRuning = false;
  StartPoller();
  ScopeExit stopPoller{[] { StopPoller(); }};  // also when the dispatcher ends on a failure
  alwaysRun(stop);
}

void Pack_Serial(std::stop_token stop) {
  helpers::NameThisThread("qv-serial");
  helpers::RecoverFromPanic([&] {
    LinkSettings s;
    s.method = static_cast<int>(setting::Config().GetInt("monstats.ups.method"));
    s.lockName = setting::Config().GetString("monstats.ups.usbdevlock");
    ApplySettings(s);
    init_PS(stop);
  });
}

std::string sendCommand(const std::shared_ptr<SerialPort>& port, const std::string& cmd) {
  if (!port) {
    helpers::Println("Error: serialPort not opened");
    return "sendCommand error: serialPort not opened";
  }
  port->Drain();
  const std::string err = port->Write(cmd + "\r");
  if (!err.empty()) {
    helpers::Println("serialPort Write Error: " + err);
    return err;
  }
  return "";
}

std::string SendByteToSerial(const std::string& cmd) {
  Link& l = link();
  if (!l.portOK) {
    return "serialPort Not Open";
  }
  std::lock_guard guard(l.portMu);
  return sendCommand(l.MyPort, cmd);
}

std::string SendStringToSerial(const std::string& cmd) { return SendByteToSerial(cmd); }

std::string CustomCMD(const std::string& cmd) {
  pack_ups::ManageEvt(cmd);
  QLOG("CUSTOM CMD MASUK", helpers::PeerText(cmd));
  if (link().methodKabelBridge == 1) {
    SendByteToSerial(cmd);
  } else {
    SendByteToSerial("CMD#UPS#" + cmd);
  }
  return "";
}

void ApplySettings(const LinkSettings& s) {
  Link& l = link();
  l.methodKabelBridge = s.method;
  l.baudratePort = s.method == 1 ? 2400 : 115200;
  std::lock_guard lock(l.mu);
  l.usbLockPortName = s.lockName;
}

int BaudRate() { return link().baudratePort; }
bool PortOK() { return link().portOK; }
bool ListenRunning() { return link().listenRuning; }
int OpenErrorCount() { return link().openComeErrCount; }
std::string LockPortName() { return lockName(); }

void SetPortLister(std::shared_ptr<PortLister> l) {
  std::lock_guard lock(link().mu);
  link().lister = std::move(l);
}

void ResetForTest() {
  Link& l = link();
  {
    std::lock_guard guard(l.portMu);
    l.MyPort.reset();
  }
  l.portOK = false;
  l.listenRuning = false;
  l.ctlReqToUps = false;
  l.baudratePort = 115200;
  l.methodKabelBridge = 0;
  l.openComeErrCount = 0;
  {
    std::lock_guard lock(l.mu);
    l.usbLockPortName.clear();
    l.ctlReqDtLast = models::Time{};
    l.lister.reset();
  }
  ResetReassemblyForTest();
}

}  // namespace pack_serial
