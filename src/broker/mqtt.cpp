// The MQTT link: client options, the connection attempts and their waits, the connect / lost handlers, the
// subscription, the hand-over of incoming messages to the control-message handler, and the publisher registered
// with varmq.
#include "broker/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "broker/backoff.h"
#include "broker/internal.h"
#include "broker/servers.h"
#include "broker/tls.h"
#include "helpers/any.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "setting/config.h"

namespace broker {
namespace {

using namespace std::chrono_literals;

// Fixed, independent of the topic root: the operators' side listens here for every controller.
constexpr const char* kWillTopic = "telvo/quorvex/lwt";
constexpr auto kSubscribeStep = 3s;
constexpr auto kConnectTimeout = 30s;
// How long the TLS check of a failed attempt may take per broker.
constexpr auto kTlsCheckTimeout = 10s;
// How long a successful attempt waits for the library's connected handler, which runs just after it.
constexpr auto kHandlerWait = 10s;

struct MessageEvent {
  std::string topic;
  std::string payload;
};

struct Link {
  std::mutex mu;
  std::condition_variable_any cv;              // state changes, the end of a worker
  std::shared_ptr<mqtt::async_client> client;  // guarded by mu; written once per process (again in tests)
  mqtt::connect_options options;               // guarded by mu; everything but the broker list
  std::vector<BrokerAddress> servers;          // guarded by mu; mqtt.server in its order
  TlsSettings tls;                             // guarded by mu
  size_t firstServer = 0;  // guarded by mu; where the next attempt starts: after the broker that went away
  LinkState state = LinkState::NotCreated;  // guarded by mu
  uint64_t generation = 0;                  // guarded by mu; one per successful connection
  uint64_t followed = 0;                    // guarded by mu; the last connection subscribed and reported
  helpers::TimePoint nextAttempt{};         // guarded by mu; on the process clock
  bool firstRetryPlanned = false;           // guarded by mu; the random offset of the first connection is drawn
  Backoff backoff{std::random_device{}()};  // guarded by mu
  bool stopping = false;                    // guarded by mu
  std::stop_source stop;                    // guarded by mu; ends the workers' waits (tests)
  std::deque<MessageEvent> inbox;           // guarded by mu
  size_t inboxBytes = 0;                    // guarded by mu
  bool drainerRunning = false;              // guarded by mu; a qv-mqtt thread empties the inbox
  bool workerRunning = false;               // guarded by mu; a qv-mqtt-link thread follows the connection
  size_t threads = 0;                       // guarded by mu; workers alive
};

Link& link() {
  static auto* l = new Link();  // never freed: library threads may call in while the process ends
  return *l;
}

std::shared_ptr<mqtt::async_client> currentClient() {
  auto& l = link();
  std::lock_guard lock(l.mu);
  return l.client;
}

// ---- token lifetime ----

// Paho signals a token's waiters before its own callback has finished with the token, so a token dropped right
// after its wait returns can be freed under the library thread. Every token this package waits on is kept here
// for a few seconds after its wait.
void keepToken(mqtt::token_ptr tok) {
  static auto* mu = new std::mutex();
  static auto* kept = new std::deque<std::pair<std::chrono::steady_clock::time_point, mqtt::token_ptr>>();
  const auto now = std::chrono::steady_clock::now();
  std::deque<mqtt::token_ptr> expired;  // released outside the lock
  std::lock_guard lock(*mu);
  while (!kept->empty() && now - kept->front().first > 5s) {
    expired.push_back(std::move(kept->front().second));
    kept->pop_front();
  }
  kept->emplace_back(now, std::move(tok));
  if (kept->size() > 1024) {
    expired.push_back(std::move(kept->front().second));
    kept->pop_front();
  }
}

// ---- publications through the client ----

class PahoPublisher final : public varmq::Publisher {
 public:
  explicit PahoPublisher(std::shared_ptr<mqtt::async_client> c) : client_(std::move(c)) {}

  varmq::PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                std::chrono::milliseconds wait) override {
    using K = varmq::PublishOutcome::Kind;
    try {
      // Remembered before sending: the copy from the broker can arrive before the publication completes.
      RememberOwnPublication(topic, payload);
      auto tok = client_->publish(topic, payload.data(), payload.size(), qos, false);
      keepToken(tok);
      if (!tok->wait_for(wait)) {
        return {K::Timeout, ""};
      }
      return {K::Completed, ""};
    } catch (const mqtt::exception& e) {
      return {K::Failed, e.what()};
    }
  }

 private:
  std::shared_ptr<mqtt::async_client> client_;
};

// ---- worker threads ----
// The link runs no thread of its own while idle. A qv-mqtt thread lives while incoming messages wait; a
// qv-mqtt-link thread lives while the link is down (it makes the attempts) and while a new connection is being
// subscribed and reported. Both are started from the library's thread, which never waits for them.

void drainMessages(std::stop_token stop);
void followConnection(std::stop_token stop);

// Starts a worker; false when the system refuses a thread (the caller's flag stays down, the next event retries).
bool startWorkerLocked(Link& l, void (*body)(std::stop_token), const char* what) {
  try {
    std::thread(body, l.stop.get_token()).detach();
    ++l.threads;
    return true;
  } catch (const std::system_error& e) {
    QLOGF("MQTT cannot start the {} thread: {}", what, e.what());
    return false;
  }
}

void wakeFollowerLocked(Link& l) {
  if (!l.workerRunning && !l.stopping) {
    l.workerRunning = startWorkerLocked(l, followConnection, "connection");
  }
}

// ---- handlers on the library thread: record, hand over, never block ----

void connectHandler(const std::string& /*cause*/) {
  QLOG("MQTT Connected");
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
  auto& l = link();
  {
    std::lock_guard lock(l.mu);
    l.state = LinkState::Connected;
    ++l.generation;
    l.backoff.Reset();
    // The subscription waits for the broker's answer, which this very thread delivers: the follower makes it.
    wakeFollowerLocked(l);
  }
  l.cv.notify_all();
}

void connectLostHandler(const std::string& cause) {
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.MqttConnected = false;
    s.My_HeadStatus.Ups = -1;
    s.My_HeadStatus.Nvr = -1;
    s.My_HeadStatus.Cctv = -1;
  });
  auto& l = link();
  {
    std::lock_guard lock(l.mu);
    l.state = LinkState::Reconnecting;
    l.nextAttempt = helpers::Now() + l.backoff.Next();
    wakeFollowerLocked(l);
  }
  l.cv.notify_all();
  QLOGF("MQTT Connect lost: {}", cause.empty() ? "connection lost" : helpers::PeerText(cause));
  models::Site().BrokerLost(cause.empty() ? "connection lost" : helpers::PeerText(cause), helpers::Now());
}

void messageArrived(mqtt::const_message_ptr msg) {
  if (!msg) {
    return;
  }
  const std::string& payload = msg->get_payload_ref().str();
  auto& l = link();
  std::unique_lock lock(l.mu);
  if (l.inbox.size() >= kMaxInboxMessages || l.inboxBytes + payload.size() > kMaxQueuedBytes) {
    const size_t waiting = l.inbox.size();
    lock.unlock();
    static auto* drops = new DropCounter();  // never freed: the library thread may run at exit
    uint64_t total = 0;
    if (drops->Count(total)) {
      QLOGF("MQTT message dropped, {} messages waiting ({} dropped so far)", waiting, total);
    }
    return;
  }
  l.inbox.push_back({msg->get_topic(), payload});
  l.inboxBytes += payload.size();
  if (!l.drainerRunning && !l.stopping) {
    l.drainerRunning = startWorkerLocked(l, drainMessages, "message");
  }
}

// ---- incoming messages, one at a time, in order ----

void drainMessages(std::stop_token /*stop*/) {
  helpers::NameThisThread("qv-mqtt");
  auto& l = link();
  for (;;) {
    MessageEvent m;
    {
      std::lock_guard lock(l.mu);
      if (l.stopping || l.inbox.empty()) {
        l.drainerRunning = false;
        --l.threads;
        l.cv.notify_all();
        return;
      }
      m = std::move(l.inbox.front());
      l.inbox.pop_front();
      l.inboxBytes -= m.payload.size();
    }
    helpers::RecoverFromPanic([&] { messagePubHandler(m.topic, m.payload); });
  }
}

// ---- the connection: attempts, subscription, report ----

bool stillConnected(uint64_t generation) {
  auto& l = link();
  std::lock_guard lock(l.mu);
  return !l.stopping && l.state == LinkState::Connected && l.generation == generation;
}

void _sub(mqtt::async_client& client, const std::string& topic, uint64_t generation) {
  try {
    auto tok = client.subscribe(topic, 0);
    keepToken(tok);
    while (!tok->wait_for(kSubscribeStep)) {
      QLOGF("Error: Timeout Subscribed to topic: {}", topic);
      // A connection that is gone never answers; the next one subscribes again.
      if (!stillConnected(generation)) {
        return;
      }
    }
  } catch (const mqtt::exception& e) {
    QLOGF("Error: mqtt sub {} \n Subscribed to topic: {}", helpers::PeerText(e.what()), topic);
  }
}

void onConnected(uint64_t generation) {
  auto client = currentClient();
  if (!client || !stillConnected(generation)) {
    return;
  }
  _sub(*client, varmq::GetMQTTConfig().TopicCmd, generation);
  if (!stillConnected(generation)) {
    return;
  }
  CurrentControlTargets()->SendNotif_Ctl(1);
}

// The plain-words reason of a failed TLS attempt, one log line per broker that has one.
void explainTlsFailure(const std::vector<BrokerAddress>& order, const TlsSettings& tls, const std::stop_token& stop) {
  for (const auto& a : order) {
    if (stop.stop_requested()) {
      return;
    }
    if (const auto why = DiagnoseTls(a, tls, kTlsCheckTimeout); !why.empty()) {
      QLOGF("MQTT TLS connection to {} refused: {}", HostPort(a), why);
    }
  }
}

// One connection attempt: every broker in turn, starting after the one that went away last.
void attempt(const std::stop_token& stop) {
  auto& l = link();
  std::shared_ptr<mqtt::async_client> client;
  mqtt::connect_options opts;
  std::vector<BrokerAddress> order;
  TlsSettings tls;
  uint64_t generationBefore = 0;
  {
    std::lock_guard lock(l.mu);
    client = l.client;
    opts = l.options;
    tls = l.tls;
    order = l.servers;
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(l.firstServer % order.size()), order.end());
    generationBefore = l.generation;
  }
  if (!client) {
    return;
  }
  auto uris = std::make_shared<mqtt::string_collection>();
  for (const auto& a : order) {
    uris->push_back(ServerUri(a, tls.enabled));
  }
  opts.set_servers(uris);
  bool connected = false;
  std::string reached;
  try {
    auto tok = client->connect(opts);
    keepToken(tok);
    // The library bounds every broker by the connect time-out; this bound only guards against a lost token.
    const auto giveUp = std::chrono::steady_clock::now() + kConnectTimeout * order.size() + 10s;
    while (!(connected = tok->wait_for(200ms))) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() > giveUp) {
        break;
      }
    }
    if (connected) {
      reached = tok->get_connect_response().get_server_uri();
    }
  } catch (const mqtt::exception&) {
    // Refused or unreachable: retried in silence, as an unreachable broker at start.
  }
  if (connected) {
    std::unique_lock lock(l.mu);
    // The library completes the attempt just before it calls the connected handler: wait for it, so that the
    // next pass sees the connection and never attempts again over it.
    l.cv.wait_for(lock, kHandlerWait, [&] { return l.stopping || l.generation != generationBefore; });
    for (size_t i = 0; i < l.servers.size(); ++i) {
      if (HostPort(l.servers[i]) == reached) {
        l.firstServer = (i + 1) % l.servers.size();
      }
    }
    models::Site().BrokerConnected(reached.empty() ? HostPort(order.front()) : reached, tls.enabled, helpers::Now());
    return;
  }
  if (tls.enabled) {
    explainTlsFailure(order, tls, stop);
  }
  std::lock_guard lock(l.mu);
  if (l.state == LinkState::Connected) {
    return;
  }
  if (l.state == LinkState::Connecting) {
    // The first connection: every 30 s from a random offset, on the schedule, whatever an attempt took.
    l.nextAttempt += l.firstRetryPlanned ? helpers::Duration(kFirstConnectRetry) : l.backoff.FirstRetryOffset();
    l.firstRetryPlanned = true;
    l.nextAttempt = std::max(l.nextAttempt, helpers::Now());
  } else {
    l.nextAttempt = helpers::Now() + l.backoff.Next();
  }
}

// The qv-mqtt-link thread: while the link is down it waits for the next attempt and makes it; after a
// connection it subscribes and reports; then it ends.
void followConnection(std::stop_token stop) {
  helpers::NameThisThread("qv-mqtt-link");
  auto& l = link();
  for (;;) {
    uint64_t generation = 0;
    helpers::TimePoint at{};
    {
      std::lock_guard lock(l.mu);
      const bool upToDate = l.state == LinkState::Connected && l.followed == l.generation;
      if (l.stopping || stop.stop_requested() || upToDate) {
        l.workerRunning = false;
        --l.threads;
        l.cv.notify_all();
        return;
      }
      if (l.state == LinkState::Connected) {
        generation = l.followed = l.generation;
      } else {
        at = l.nextAttempt;
      }
    }
    if (generation != 0) {
      helpers::RecoverFromPanic([&] { onConnected(generation); });
      continue;
    }
    if (helpers::SleepUntil(at, stop)) {
      helpers::RecoverFromPanic([&] { attempt(stop); });
    }
  }
}

// ---- settings and options ----

mqtt::connect_options setMQTT(const varmq::MQTTConfig& c, const TlsSettings& tls) {
  QLOG("MQTT Started!");
  mqtt::will_options will(kWillTopic, "offline#" + c.MacID, 0, false);
  // Reconnection is made by the link itself (random waits), not by the library.
  auto b = mqtt::connect_options_builder()
               .keep_alive_interval(30s)
               .connect_timeout(kConnectTimeout)
               .clean_session(true)
               .automatic_reconnect(false)
               .will(std::move(will));
  // Empty names are sent as no name at all (an anonymous broker refuses an empty user name on some versions).
  if (!c.Username.empty()) {
    b.user_name(c.Username);
  }
  if (!c.Password.empty()) {
    b.password(c.Password);
  }
  if (tls.enabled) {
    b.ssl(SslOptions(tls));
  }
  return b.finalize();
}

// The brokers from mqtt.server; unusable entries are named in the log.
std::vector<BrokerAddress> brokers(const varmq::MQTTConfig& c) {
  std::vector<std::string> rejected;
  auto servers = ParseServers(c.Host, c.Port, &rejected);
  for (const auto& r : rejected) {
    QLOGF("MQTT server ignored, its port is not a number from 1 to 65535: {}", r);
  }
  return servers;
}

}  // namespace

varmq::MQTTConfig getVarSet() {
  auto& s = setting::Config();
  varmq::MQTTConfig c;
  c.MacID = s.GetString("local.mac-id");
  c.MacName = s.GetString("local.hostname");
  c.Host = s.GetString("mqtt.server");
  c.Port = s.GetInt("mqtt.port");
  c.Username = s.GetString("mqtt.username");
  c.Password = s.GetString("mqtt.password");
  const std::string root = s.GetString("mqtt.topic.root");
  c.ClientID = "site_" + s.GetString("monstats.site-id") + "-ctl_" + c.MacID;
  c.TopicCmd = root + "/" + c.MacID + "/" + s.GetString("mqtt.topic.cmd");
  c.TopicSub = root + "/" + c.MacID + "/" + s.GetString("mqtt.topic.sub");
  c.TopicPub = root + "/" + c.MacID + "/" + s.GetString("mqtt.topic.pub");
  return c;
}

void MyMQTT_Connect() {
  helpers::RecoverFromPanic([] {
    const auto cfg = getVarSet();
    varmq::SetMQTTConfig(cfg);
    const auto tls = TlsFromConfig();
    const auto servers = brokers(cfg);
    // Credentials in the clear beyond the board are worth one line at every start.
    if (const auto warning = ClearTextWarning(servers, tls.enabled, !cfg.Password.empty()); !warning.empty()) {
      QLOG(warning);
    }
    const auto opts = setMQTT(cfg, tls);
    auto client = std::make_shared<mqtt::async_client>(ServerUri(servers.front(), tls.enabled), cfg.ClientID,
                                                       mqtt::create_options(MQTTVERSION_DEFAULT));
    client->set_connected_handler(connectHandler);
    client->set_connection_lost_handler(connectLostHandler);
    client->set_message_callback(messageArrived);
    varmq::SetPublisher(std::make_shared<PahoPublisher>(client));
    auto& l = link();
    std::unique_lock lock(l.mu);
    l.client = client;
    l.options = opts;
    l.servers = servers;
    l.tls = tls;
    l.firstServer = 0;
    l.state = LinkState::Connecting;
    l.followed = l.generation;
    l.nextAttempt = helpers::Now();
    l.firstRetryPlanned = false;
    l.stopping = false;
    l.stop = std::stop_source();
    wakeFollowerLocked(l);
    const uint64_t before = l.generation;
    l.cv.wait(lock, [&] { return l.stopping || l.generation != before; });
  });
}

LinkState GetLinkState() {
  auto& l = link();
  std::lock_guard lock(l.mu);
  return l.state;
}

void ShutdownForTest() {
  auto& l = link();
  std::shared_ptr<mqtt::async_client> client;
  {
    std::lock_guard lock(l.mu);
    l.stopping = true;
    l.stop.request_stop();
    client = l.client;
  }
  l.cv.notify_all();
  WaitForTaskCommands();
  varmq::SetPublisher(nullptr);
  if (client) {
    try {
      auto tok = client->disconnect(0);
      keepToken(tok);
      tok->wait_for(2s);
    } catch (const mqtt::exception&) {
      // Not connected: nothing to end.
    }
  }
  {
    std::unique_lock lock(l.mu);
    l.cv.wait_for(lock, 30s, [&] { return l.threads == 0; });
    l.client.reset();
    l.state = LinkState::NotCreated;
    l.followed = l.generation;
    l.inbox.clear();
    l.inboxBytes = 0;
  }
  client.reset();
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = false; });
  ResetControlForTest();
}

}  // namespace broker
