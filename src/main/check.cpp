// `quorvex check`: each link of the site tried with the configured values, one line each.
#include "main/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <thread>

#include "api/api.h"
#include "broker/servers.h"
#include "broker/tls.h"
#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/nvr_http.h"
#include "pack_serial/core_serial.h"
#include "pack_serial/line_protocol.h"
#include "pack_serial/port.h"
#include "setting/config.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// What a technician waits for one line at most (the broker check may take two such steps: TCP, then MQTT).
constexpr auto kStep = 5s;
// This bounds the whole wait for the UPS, not each read: one timer starts after the query is
// written and covers all reads that follow.
constexpr auto kUpsAnswerWait = 4s;

// Text that came from outside (backend, recorder, broker, serial line) goes through here before it
// becomes part of a result line.
std::string peer(std::string_view text) { return helpers::PeerText(text, 200); }

// ---- the configuration as the agent reads it ----

// The store filled as at start-up (file, defaults, forced values, machine id), never written back.
void loadSettings() {
  // The order matters: the file comes first, defaults follow through SetDefault, and forced keys
  // come last through Set so they replace what the file said. A read error is not reported here,
  // because RunCheck has already run CheckConfigFile on the same file.
  auto& store = setting::Config();
  std::string error;
  store.ReadFile("config.yml", error);
  for (const auto& [key, value] : setting::DefaultKeys()) {
    store.SetDefault(key, value);
  }
  for (const auto& [key, value] : setting::ForcedKeys()) {
    store.Set(key, value);
  }
  std::string idError;
  // The error text is dropped on purpose of the flow: an empty id is reported later by
  // checkBackend in its own words.
  store.Set("local.mac-id", setting::MachineId(idError));
}

// ---- a bounded TCP connect by name ----

struct Lookup {
  // Shared between the lookup thread and the waiting caller through a shared_ptr, so a lookup that
  // ends after the caller has given up still writes to live memory. `mu` guards all other fields.
  // `addresses` and `lengths` run in parallel: entry i of one belongs to entry i of the other.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

// The addresses of `host` (a name is looked up on a helper thread, so the wait is bounded); "" or the error.
std::string resolve(const std::string& host, int port, std::vector<std::pair<sockaddr_storage, socklen_t>>& out) {
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo cannot be cancelled, so the thread is detached and may outlive this call. It
  // therefore captures copies of `host` and `port` and its own reference to the shared state,
  // nothing from the caller's stack.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // The lookup runs before the lock is taken. Holding `mu` during it would block the waiter,
    // which needs the mutex back even to return from a timeout.
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      // The address is copied out because the list it lives in is freed below; sockaddr_storage
      // has room for an IPv4 or an IPv6 address alike.
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      lookup->addresses.push_back(ss);
      lookup->lengths.push_back(a->ai_addrlen);
    }
    if (res != nullptr) {
      ::freeaddrinfo(res);
    }
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // The predicate covers a lookup that finished before the wait began, when the notification would
  // otherwise be missed.
  if (!lookup->cv.wait_for(lock, kStep, [&] { return lookup->done; })) {
    return "the name " + host + " could not be looked up within " + std::to_string(kStep.count()) + " s";
  }
  if (lookup->rc != 0) {
    return "the name " + host + " is not known (" + ::gai_strerror(lookup->rc) + ")";
  }
  for (size_t i = 0; i < lookup->addresses.size(); ++i) {
    out.emplace_back(lookup->addresses[i], lookup->lengths[i]);
  }
  return "";
}

// "" when something accepts TCP connections at host:port, else why not.
std::string tcpReach(const std::string& host, int port) {
  // Tries the addresses in the order the resolver gave them and stops at the first that accepts.
  // When none does, the reason returned is that of the last one tried, so an earlier address's
  // error is overwritten.
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  if (std::string err = resolve(host, port, addresses); !err.empty()) {
    return err;
  }
  std::string last = "no address";
  for (const auto& [ss, len] : addresses) {
    // The socket is non-blocking so that connect returns at once and poll below sets the time
    // limit. Each turn of the loop owns its descriptor, which closes on `continue` and on return.
    helpers::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
      return "";
    }
    // EINPROGRESS means the connection is still being made; another errno is a final refusal for
    // this address.
    if (errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    // POLLOUT becomes ready when the attempt ends, whether it worked or not, so a positive result
    // from poll alone does not mean connected; SO_ERROR below tells which it was.
    pollfd p{fd.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStep).count()));
    int err = 0;
    socklen_t errLen = sizeof err;
    if (r == 0) {
      last = "no answer within " + std::to_string(kStep.count()) + " s";
      continue;
    }
    // When poll fails, getsockopt is not called, so errno still belongs to whichever call failed.
    if (r < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
      err = errno;
    }
    if (err == 0) {
      return "";
    }
    last = std::strerror(err);
  }
  return last;
}

// ---- broker ----

std::string connackWords(int rc) {
  // Codes 1 to 5 are the refusals an MQTT 3.1.1 broker can send in its CONNACK. Other codes, such
  // as the client library's own, give "", which tells checkBroker to look for the cause elsewhere.
  switch (rc) {
    case 1:
      return "the broker does not speak this MQTT version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker does not take clients now (server unavailable)";
    case 4:
      return "the broker refused the user name or password (mqtt.username, mqtt.password)";
    case 5:
      return "the broker refused this client: not authorised (mqtt.username, mqtt.password)";
    default:
      return "";
  }
}

// Works in stages so that the reason names the layer that failed: missing setting, then plain TCP,
// then the MQTT login. A failed TCP step returns early, so MQTT and TLS errors are reported just
// for a broker that accepts connections.
CheckLine checkBroker(const broker::BrokerAddress& a, const broker::TlsSettings& tls, const std::string& mid) {
  const std::string where = broker::HostPort(a);
  CheckLine line{false, "broker", ""};
  if (a.host.empty()) {
    line.reason = "mqtt.server is not set";
    return line;
  }
  if (std::string err = tcpReach(a.host, static_cast<int>(a.port)); !err.empty()) {
    line.reason = "cannot reach " + where + ": " + err;
    return line;
  }
  auto& store = setting::Config();
  // A client id of its own: the running agent's connection must not be taken over by the check.
  const std::string clientId = "quorvex-check-" + mid.substr(0, 16) + "-" + std::to_string(::getpid());
  // With a clean session the broker keeps nothing for this one-time client id, and without
  // automatic reconnect a refused attempt ends instead of being repeated in the background.
  auto b = mqtt::connect_options_builder()
               .keep_alive_interval(30s)
               .connect_timeout(kStep)
               .clean_session(true)
               .automatic_reconnect(false);
  // Empty credentials are left out of the options rather than sent as empty strings, so a broker
  // that allows anonymous clients sees one.
  if (const std::string user = store.GetString("mqtt.username"); !user.empty()) {
    b.user_name(user);
  }
  if (const std::string password = store.GetString("mqtt.password"); !password.empty()) {
    b.password(password);
  }
  if (tls.enabled) {
    b.ssl(broker::SslOptions(tls));
  }
  try {
    // Creating the client is inside the try block as well, because the library reports a bad URI
    // or option by exception.
    mqtt::async_client client(broker::ServerUri(a, tls.enabled), clientId, mqtt::create_options(MQTTVERSION_DEFAULT),
                              nullptr);
    auto tok = client.connect(b.finalize());
    // Waits 7 s against a connect timeout of 5 s, which leaves the library time to deliver its own
    // result first. A refused connection comes out of wait_for as an exception and is handled
    // below; false means that nothing was decided in time.
    if (!tok->wait_for(kStep + 2s)) {
      line.reason =
          where + " takes TCP connections but gave no MQTT answer within " + std::to_string(kStep.count()) + " s";
      return line;
    }
    client.disconnect()->wait_for(2s);
  } catch (const mqtt::exception& e) {
    // The most specific cause wins: the broker's own refusal code first, then, with TLS on, a
    // separate TLS diagnosis, and the library's exception text when neither has an explanation.
    std::string why = connackWords(e.get_return_code());
    if (why.empty() && tls.enabled) {
      why = broker::DiagnoseTls(a, tls, kStep);
    }
    if (why.empty()) {
      why = peer(e.what());
    }
    line.reason = where + ": " + why;
    return line;
  }
  line.ok = true;
  line.reason = where + " reached, credentials accepted, " +
                (tls.enabled ? std::string("over TLS (certificate and name checked)") : std::string("without TLS"));
  return line;
}

// ---- backend ----

struct SiteAnswer {
  // Carries the backend's answer from checkBackend to checkRecorder. `known` turns true once a
  // site record was found; from then on the fields here count even when empty, and the recorder
  // values in the configuration are not consulted.
  bool known = false;
  double id = 0;
  std::string nvrFamily;
  std::string nvrIp;
  std::string nvrUser;
  std::string nvrPassword;
  std::string loginUrl;
  std::string upsModel;
};

// A missing key, a null and a value of another type all give "", so callers treat an incomplete
// record like an empty field and no JSON type exception is raised.
std::string member(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Fills `site` after the answer has passed all the tests here; on an earlier return it stays
// untouched and checkRecorder falls back to the configuration.
CheckLine checkBackend(const std::string& mid, SiteAnswer& site) {
  CheckLine line{false, "backend", ""};
  if (setting::Config().GetString("monstats.api.url").empty()) {
    line.reason = "monstats.api.url is not set";
    return line;
  }
  if (mid.empty()) {
    line.reason = "this machine has no machine id (/etc/machine-id), so the backend cannot name its site";
    return line;
  }
  // The backend client asks only while the broker link is up, its sign that the network works; the check tries the
  // backend on its own.
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
  // The limits are read, changed and set again so that those not named here keep their values. The
  // check gets 5 s to connect and 10 s for the whole request.
  api::TransportLimits limits = api::GetTransportLimits();
  limits.connectTimeout = kStep;
  limits.requestDeadline = 2 * kStep;
  api::SetTransportLimits(limits);
  const api::Result r = api::GetSitesByMID(mid);
  if (!r.ok()) {
    line.reason = "no answer to the site lookup: " + peer(r.error);
    return line;
  }
  // A completed request may still carry an HTTP error, and its status is read from the site state
  // rather than from `r`. It is tested before the body is parsed, so an HTML error page is
  // reported by its status and not as bad JSON.
  if (const long status = models::Site().Snapshot().backend.status; status >= 400) {
    line.reason = "the site lookup for machine " + mid + " was answered with HTTP " + std::to_string(status);
    return line;
  }
  // With exceptions turned off, malformed text yields a discarded value; that is not an object
  // either, so one test covers both cases.
  nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.is_object()) {
    line.reason = "the answer to the site lookup is not a JSON object";
    return line;
  }
  // An empty `data` array means that the machine id is unknown. When several records come back,
  // the first one is used.
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty() || !data->front().is_object()) {
    line.reason = "the backend knows no site for machine id " + mid;
    return line;
  }
  const auto& rec = data->front();
  site.known = true;
  if (const auto id = rec.find("id"); id != rec.end() && id->is_number()) {
    site.id = id->get<double>();
  }
  site.nvrIp = member(rec, "creds_nvr_ip");
  site.nvrUser = member(rec, "creds_nvr_username");
  site.nvrPassword = member(rec, "creds_nvr_password");
  site.loginUrl = member(rec, "creds_nvr_url_login");
  if (const auto nvr = rec.find("nvr"); nvr != rec.end() && nvr->is_object()) {
    site.nvrFamily = lower(member(*nvr, "brand_nama"));
  }
  if (const auto ups = rec.find("ups"); ups != rec.end() && ups->is_object()) {
    site.upsModel = member(*ups, "brand_nama");
  }
  line.ok = true;
  line.reason = fmt::format("the site lookup for machine {} names site {}", mid, site.id) +
                (site.nvrFamily.empty() ? std::string(", no recorder")
                                        : ", a " + peer(site.nvrFamily) + " recorder at " + peer(site.nvrIp)) +
                (site.upsModel.empty() ? std::string() : ", UPS " + peer(site.upsModel));
  return line;
}

// ---- recorder ----

// Runs `f` in a fresh temporary folder holding a copy of the recorder key pin, so that a login writes none of the
// running agent's files; back in the working folder afterwards.
template <typename F>
std::string inScratchFolder(F&& f) {
  namespace fs = std::filesystem;
  // The working folder belongs to the whole process, so while `f` runs, relative paths on other
  // threads would resolve in the scratch folder too. `home` is kept as an absolute path to make
  // the way back independent of the current folder.
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  // mkdtemp replaces the six X characters in place, so after the call `pattern` holds the name of
  // the folder that was really made.
  std::string pattern = (fs::temp_directory_path(ec) / "quorvex-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::string("cannot make a temporary folder: ") + std::strerror(errno);
  }
  const fs::path scratch = pattern;
  // Without a pin file in the working folder nothing is copied, and the login starts with no
  // stored pin.
  if (fs::exists(home / pack_nvr::kNvrKeyPinFile, ec)) {
    fs::copy_file(home / pack_nvr::kNvrKeyPinFile, scratch / pack_nvr::kNvrKeyPinFile, ec);
  }
  fs::current_path(scratch, ec);
  std::string out = f();
  // Returns to the old folder first, since the next line deletes the one the process would
  // otherwise still be in.
  fs::current_path(home, ec);
  fs::remove_all(scratch, ec);
  return out;
}

// The source is chosen once by `site.known` and used for all fields, so an address from the
// backend is never paired with a password from config.yml.
CheckLine checkRecorder(const SiteAnswer& site) {
  CheckLine line{false, "recorder", ""};
  auto& store = setting::Config();
  // What the backend names now, else what the last lookup left in config.yml.
  const std::string family = site.known ? site.nvrFamily : store.GetString("monstats.nvr.tipe");
  const std::string ip = site.known ? site.nvrIp : store.GetString("monstats.nvr.ip");
  if (family.empty() || ip.empty()) {
    line.reason =
        "no recorder known: the backend's site lookup names it (monstats.nvr.tipe and monstats.nvr.ip "
        "are empty)";
    return line;
  }
  // A family that is listed but has no factory is refused like an unknown one, since there would
  // be nothing to log in with.
  const pack_nvr::Family* f = pack_nvr::FindFamily(family);
  if (f == nullptr || f->factory == nullptr) {
    line.reason = "\"" + peer(family) + "\" is not a recorder family the agent knows (hikvision, gsb, huawei, spc)";
    return line;
  }
  pack_nvr::NvrSettings settings;
  settings.Ip = ip;
  settings.BaseURL = std::string(f->scheme) + ip + std::string(f->apiPath);
  settings.Username = site.known ? site.nvrUser : store.GetString("monstats.nvr.username");
  settings.Password = site.known ? site.nvrPassword : store.GetString("monstats.nvr.password");
  if (f->setsLoginURL) {
    settings.LoginURL = site.known ? site.loginUrl : store.GetString("monstats.nvr.login-url");
  }
  // The deadline is created inside the lambda, so its 10 s start after the scratch folder is ready
  // and its scope ends with the login. An empty string back means success; a folder that could not
  // be made is reported as a failed login.
  const std::string error = inScratchFolder([&] {
    const pack_nvr::ScopedNvrDeadline budget(helpers::Now() + 2 * kStep);
    return f->factory(settings)->Login();
  });
  const std::string who = peer(family) + " recorder at " + peer(ip);
  if (!error.empty()) {
    line.reason = "login to the " + who + " failed: " + peer(error);
    return line;
  }
  line.ok = true;
  line.reason = "login to the " + who + " accepted";
  return line;
}

// ---- serial port and UPS ----

// Who holds the lock on the device `path` ("name (pid N)"), from /proc/locks; "" when nobody is found.
std::string lockHolder(const std::string& path, bool& isAgent) {
  // The device is identified by inode rather than by name, so a symbolic link to the port finds
  // the same lock: stat follows it to the real device node.
  struct stat st {};
  isAgent = false;
  if (::stat(path.c_str(), &st) != 0) {
    return "";
  }
  // /proc/locks writes the device in two-digit hex and the inode in decimal. Major 0, minor 5 and
  // inode 412 give "00:05:412".
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string l; std::getline(locks, l);) {
    std::istringstream fields(l);
    // A holder's line looks like "1: FLOCK ADVISORY WRITE 812 00:05:412 0 EOF". A waiter's line
    // has "->" as its second word, which shifts the other fields by one; hence the test on `kind`
    // before `where` is compared.
    std::string n, kind, mode, access, pid, where;
    fields >> n >> kind >> mode >> access >> pid >> where;
    if (kind == "->") {
      continue;  // a waiter
    }
    if (where != id) {
      continue;
    }
    // The process may have ended since the list was read, or its name may be unreadable. `name` is
    // then empty, `isAgent` stays false and the text says "another program".
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    isAgent = name == "quorvex";
    return (name.empty() ? std::string("another program") : name) + " (pid " + pid + ")";
  }
  return "";
}

// "input 229.0 V, output 230.0 V, load 12 %, battery 2.25 V, 31.0 °C, mains present" from a status answer.
std::string upsSummary(const std::string& line) {
  // Takes what follows the first '(' or, without one, the whole line. For "UPS#Q1#(229.0 229.5
  // 230.0 012 50.0 2.25 31.0 00000000" the fields are f[0] = 229.0 to f[7] = 00000000; f[1] and
  // f[4] are not shown.
  std::string payload = line.substr(line.find('(') == std::string::npos ? 0 : line.find('(') + 1);
  std::istringstream in(payload);
  std::vector<std::string> f;
  for (std::string w; in >> w;) {
    f.push_back(w);
  }
  // Fields up to f[7] are read below, so a shorter answer is shown as it came instead of being
  // interpreted.
  if (f.size() < 8) {
    return peer(line);
  }
  const bool mainsFail = !f[7].empty() && f[7][0] == '1';
  // The load comes zero-padded ("012").
  std::string load = f[3];
  // Stops at the last character, so "012" becomes "12" and "000" becomes "0" rather than an empty
  // string.
  while (load.size() > 1 && load.front() == '0') {
    load.erase(0, 1);
  }
  return fmt::format(
      "input {} V, output {} V, load {} %, battery {} V, {} \xC2\xB0"
      "C, {}",
      peer(f[0]), peer(f[2]), peer(load), peer(f[5]), peer(f[6]), mainsFail ? "MAINS FAILURE" : "mains present");
}

// The link settings are applied before ChoosePort and BaudRate are asked. A port held by the agent
// itself counts as passed, because the check cannot query the UPS without taking the line from it.
CheckLine checkSerial() {
  CheckLine line{false, "serial port", ""};
  auto& store = setting::Config();
  const std::string lock = store.GetString("monstats.ups.usbdevlock");
  pack_serial::LinkSettings settings;
  settings.method = static_cast<int>(store.GetInt("monstats.ups.method"));
  settings.lockName = lock;
  pack_serial::ApplySettings(settings);
  const std::string port = pack_serial::ChoosePort();
  if (port.empty()) {
    line.reason = lock.empty() ? "no serial port found: no USB-serial adapter (CP210x, CH340, FTDI) is plugged in and "
                                 "monstats.ups.usbdevlock names none"
                               : "the port monstats.ups.usbdevlock names, " + peer(lock) + ", does not exist";
    return line;
  }
  const std::string named = peer(port) + (port == lock ? " (monstats.ups.usbdevlock)" : "");
  std::string error;
  const auto serial = pack_serial::SerialPort::Open(port, pack_serial::BaudRate(), error);
  if (!serial) {
    // A busy port can be reported in two ways, as a fixed text or with the system's EBUSY message;
    // both lead to the search for the holder.
    if (error == "Serial port busy" || error.find(std::strerror(EBUSY)) != std::string::npos) {
      bool isAgent = false;
      const std::string holder = lockHolder(port, isAgent);
      if (isAgent) {
        line.ok = true;
        line.reason = named + " is held by the running agent, " + holder +
                      ", which reads the UPS itself: its console's site page shows what it receives";
        return line;
      }
      line.reason = named + " is in use by " + (holder.empty() ? std::string("another program") : holder);
      return line;
    }
    line.reason = "cannot open " + named + ": " + peer(error);
    return line;
  }

  std::string answer;
  bool heardAnything = false;
  // Keeps the first complete line that starts with "UPS#Q1#" (rfind from position 0 is a prefix
  // test). Other lines merely prove that something is talking, which changes the wording of a
  // timeout.
  pack_serial::Reassembler lines([&](const std::string& l) {
    heardAnything = true;
    if (answer.empty() && l.rfind("UPS#Q1#", 0) == 0) {
      answer = l;
    }
  });
  if (std::string err = serial->Write("CMD#UPS#Q1\r"); !err.empty()) {
    line.reason = "cannot write to " + named + ": " + peer(err);
    return line;
  }
  std::stop_source stop;
  // The predicate never becomes true, so the wait ends after 4 s or when this thread is asked to
  // stop; both then stop the read through `stop`. `stop` is declared first so that it outlives the
  // thread that refers to it. On an early return the jthread destructor requests the stop and
  // joins.
  std::jthread timer([&stop](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, kUpsAnswerWait, [] { return false; });
    stop.request_stop();
  });
  std::vector<char> buf(4096);
  // One read may bring part of a line or several lines; the loop goes on until the Reassembler has
  // handed over a matching one.
  while (answer.empty()) {
    const pack_serial::ReadResult r = serial->Read(buf.data(), buf.size(), stop.get_token());
    if (r.kind != pack_serial::ReadResult::Kind::Data) {
      // A broken line and a closed device get their own reason. A read that ended without data for
      // another reason, such as the stop after 4 s, leaves the loop and is reported below as a
      // missing answer.
      if (r.kind == pack_serial::ReadResult::Kind::Error || r.kind == pack_serial::ReadResult::Kind::EndOfData) {
        line.reason =
            named + ": the line failed while waiting for the UPS: " + peer(r.error.empty() ? "hung up" : r.error);
        return line;
      }
      break;
    }
    // Bytes count even when they do not form a complete line, so noise on the line is told apart
    // from silence.
    heardAnything = heardAnything || r.bytes > 0;
    lines.Feed(std::string_view(buf.data(), r.bytes));
  }
  // Ends the timer's wait at once; without this, the check would not be held up for correctness
  // but the thread would stay until the function returns.
  timer.request_stop();
  if (answer.empty()) {
    line.reason = named +
                  (heardAnything ? ": the microcontroller talks, but the UPS did not answer the status query "
                                   "within "
                                 : ": no answer to the UPS status query within ") +
                  std::to_string(kUpsAnswerWait.count()) + " s";
    return line;
  }
  line.ok = true;
  line.reason = named + ": the UPS answers, " + upsSummary(answer);
  return line;
}

// ---- disk ----

CheckLine checkDisk() {
  CheckLine line{false, "disk space", ""};
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  struct statvfs vfs {};
  if (::statvfs(".", &vfs) != 0) {
    line.reason = "cannot read the free space of " + here + ": " + std::strerror(errno);
    return line;
  }
  // f_bavail counts the blocks an unprivileged process may use, leaving out those reserved for
  // root, and both counts are in units of f_frsize. Doubles keep the products from overflowing an
  // integer.
  const double freeBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
  const double totalBytes = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
  // A negative setting becomes 0, and with 0 the comparison below cannot fail.
  const int64_t reserveMb = std::max<int64_t>(0, setting::Config().GetInt("monstats.capture.min-free-mb"));
  const auto size = [](double b) {
    return b >= 1e9 ? fmt::format("{:.1f} GB", b / 1e9) : fmt::format("{:.0f} MB", b / 1e6);
  };
  const std::string text = size(freeBytes) + " free of " + size(totalBytes) + " in " + here;
  // The reserve is counted in units of 1024 * 1024 bytes while `size` prints decimal units: a
  // reserve of 500 means 524288000 bytes, which `size` would show as "524 MB".
  if (freeBytes < static_cast<double>(reserveMb) * 1024 * 1024) {
    line.reason =
        "only " + text + ": captures need " + std::to_string(reserveMb) + " MB free (monstats.capture.min-free-mb)";
    return line;
  }
  line.ok = true;
  line.reason = text;
  return line;
}

}  // namespace

std::string FormatCheckLine(const CheckLine& line) {
  // The widths line the reasons up in one column: 4 fits "FAIL" and 11 fits "serial port". A
  // longer name is not cut; it pushes its reason to the right.
  return fmt::format("{:<4}  {:<11}  {}", line.ok ? "OK" : "FAIL", line.name, line.reason);
}

// Runs the checks in a fixed order: the file is checked before its values are loaded, and the
// backend is asked before the recorder, which uses its answer. A failed check does not stop the
// later ones. The result is 0 when all passed, else 1.
int RunCheck() {
  // The packages print and log as the service would; none of that belongs in the check's lines.
  std::fflush(stdout);
  // Keeps the real output under a new descriptor before descriptor 1 is pointed at /dev/null. The
  // flush above comes first so that text already buffered still reaches the real output.
  const int realOut = ::dup(STDOUT_FILENO);
  if (const helpers::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      realOut < 0 || !devNull.valid() || ::dup2(devNull.get(), STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "quorvex check: cannot set up its output: %s\n", std::strerror(errno));
    return 1;
  }
  helpers::log::SetOutputFd(-1);
  // The stream takes over `realOut`, so the fclose at the end closes it too.
  std::FILE* out = ::fdopen(realOut, "w");

  // `failed` counts failed lines while `failedNames` keeps each name once. Two unreachable brokers
  // make `failed` 2, but the summary reads "1 check failed: broker."
  int failed = 0;
  std::vector<std::string> failedNames;
  const auto report = [&](const CheckLine& l) {
    // Flushed line by line so that each result shows while the next check may still be waiting for
    // its timeout.
    std::fprintf(out, "%s\n", FormatCheckLine(l).c_str());
    std::fflush(out);
    if (!l.ok) {
      ++failed;
      if (std::find(failedNames.begin(), failedNames.end(), l.name) == failedNames.end()) {
        failedNames.push_back(l.name);
      }
    }
  };

  std::error_code ec;
  for (const auto& l : CheckConfigFile((std::filesystem::current_path(ec) / "config.yml").string())) {
    report(l);
  }
  loadSettings();
  auto& store = setting::Config();
  const std::string mid = store.GetString("local.mac-id");

  const broker::TlsSettings tls = broker::TlsFromConfig();
  // Each configured server gets a line of its own, so one dead broker in a list shows even when
  // another one works.
  for (const auto& a : broker::ParseServers(store.GetString("mqtt.server"), store.GetInt("mqtt.port"))) {
    report(checkBroker(a, tls, mid));
  }

  SiteAnswer site;
  report(checkBackend(mid, site));
  report(checkRecorder(site));
  report(checkSerial());
  report(checkDisk());

  std::string names;
  for (const auto& n : failedNames) {
    names += (names.empty() ? "" : ", ") + n;
  }
  const size_t n = failedNames.size();
  // The formatted string is a temporary that lives until the end of this statement, so its c_str()
  // stays valid during the print.
  std::fprintf(out, "%s\n",
               failed == 0 ? "Every check passed."
                           : fmt::format("{} {} failed: {}.", n, n == 1 ? "check" : "checks", names).c_str());
  std::fflush(out);
  std::fclose(out);
  return failed == 0 ? 0 : 1;
}

}  // namespace cli
