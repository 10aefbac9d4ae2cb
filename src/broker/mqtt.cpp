// The MQTT link: client options, the first connection, the connect / lost handlers, the subscription, the event
// thread that handles queued events in order, and the publisher registered with varmq.
#include "broker/mqtt.h"

#include <mqtt/async_client.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "broker/internal.h"
#include "helpers/any.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "pack_notif/notif_fung.h"
#include "setting/config.h"

namespace broker {
namespace {

using namespace std::chrono_literals;

// Fixed, independent of the topic root: the operators' side listens here for every controller.
constexpr const char* kWillTopic = "telvo/quorvex/lwt";
// How often the first connection is attempted again while start-up waits for it.
constexpr auto kFirstConnectRetry = 30s;
constexpr auto kSubscribeStep = 3s;

struct ConnectedEvent {
  uint64_t generation;
};
struct MessageEvent {
  std::string topic;
  std::string payload;
};
using Event = std::variant<ConnectedEvent, MessageEvent>;

struct Link {
  std::mutex mu;
  std::condition_variable_any cv;              // state changes and queued events
  std::shared_ptr<mqtt::async_client> client;  // guarded by mu; written once per process (twice in tests)
  LinkState state = LinkState::NotCreated;     // guarded by mu
  uint64_t generation = 0;                     // guarded by mu; one per successful connection
  bool stopping = false;                       // guarded by mu
  std::deque<Event> inbox;                     // guarded by mu
  size_t inboxBytes = 0;                       // guarded by mu
  std::jthread events;                         // started by MyMQTT_Connect, stopped by ShutdownForTest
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

// ---- handlers on the library thread: record, queue, never block ----

void pushEvent(Event e, size_t bytes) {
  auto& l = link();
  {
    std::unique_lock lock(l.mu);
    if (l.inbox.size() >= kMaxInboxMessages || l.inboxBytes + bytes > kMaxQueuedBytes) {
      const size_t waiting = l.inbox.size();
      lock.unlock();
      static auto* drops = new DropCounter();  // never freed: the library thread may run at exit
      uint64_t total = 0;
      if (drops->Count(total)) {
        QLOGF("MQTT message dropped, {} messages waiting ({} dropped so far)", waiting, total);
      }
      return;
    }
    l.inbox.push_back(std::move(e));
    l.inboxBytes += bytes;
  }
  l.cv.notify_all();
}

void connectHandler(const std::string& /*cause*/) {
  QLOG("MQTT Connected");
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
  auto& l = link();
  uint64_t gen = 0;
  {
    std::lock_guard lock(l.mu);
    l.state = LinkState::Connected;
    gen = ++l.generation;
  }
  l.cv.notify_all();
  // The subscription waits for the broker's answer, which this very thread delivers: it runs on the event thread.
  pushEvent(ConnectedEvent{gen}, 0);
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
  }
  l.cv.notify_all();
  QLOGF("MQTT Connect lost: {}", cause.empty() ? "connection lost" : helpers::PeerText(cause));
  // Automatic reconnection is always on, so the client is reconnecting by itself from here on.
}

void messageArrived(mqtt::const_message_ptr msg) {
  if (!msg) {
    return;
  }
  const std::string& payload = msg->get_payload_ref().str();
  pushEvent(MessageEvent{msg->get_topic(), payload}, payload.size());
}

// ---- the event thread ----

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
  if (!client) {
    return;
  }
  _sub(*client, varmq::GetMQTTConfig().TopicCmd, generation);
  const auto notify = Hooks().SendNotif_Ctl;
  if (notify) {
    notify(1);
  } else {
    pack_notif::SendNotif_Ctl(1);
  }
}

void eventLoop(std::stop_token stop) {
  auto& l = link();
  for (;;) {
    Event e;
    {
      std::unique_lock lock(l.mu);
      l.cv.wait(lock, stop, [&] { return !l.inbox.empty(); });
      if (stop.stop_requested()) {
        return;
      }
      e = std::move(l.inbox.front());
      l.inbox.pop_front();
      if (const auto* m = std::get_if<MessageEvent>(&e)) {
        l.inboxBytes -= m->payload.size();
      }
    }
    helpers::RecoverFromPanic([&] {
      if (const auto* c = std::get_if<ConnectedEvent>(&e)) {
        onConnected(c->generation);
      } else if (const auto* m = std::get_if<MessageEvent>(&e)) {
        messagePubHandler(m->topic, m->payload);
      }
    });
  }
}

// ---- options ----

mqtt::connect_options setMQTT(const varmq::MQTTConfig& c) {
  QLOG("MQTT Started!");
  mqtt::will_options will(kWillTopic, "offline#" + c.MacID, 0, false);
  auto b = mqtt::connect_options_builder()
               .keep_alive_interval(30s)
               .connect_timeout(30s)
               .clean_session(true)
               .automatic_reconnect(1s, 10min)
               .will(std::move(will));
  // Empty names are sent as no name at all (an anonymous broker refuses an empty user name on some versions).
  if (!c.Username.empty()) {
    b.user_name(c.Username);
  }
  if (!c.Password.empty()) {
    b.password(c.Password);
  }
  return b.finalize();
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
    const auto opts = setMQTT(cfg);
    const std::string uri = "tcp://" + cfg.Host + ":" + std::to_string(cfg.Port);
    auto client = std::make_shared<mqtt::async_client>(uri, cfg.ClientID, mqtt::create_options(MQTTVERSION_DEFAULT));
    client->set_connected_handler(connectHandler);
    client->set_connection_lost_handler(connectLostHandler);
    client->set_message_callback(messageArrived);
    auto& l = link();
    {
      std::lock_guard lock(l.mu);
      l.client = client;
      l.state = LinkState::Connecting;
      l.stopping = false;
      l.events = std::jthread(eventLoop);
    }
    varmq::SetPublisher(std::make_shared<PahoPublisher>(client));
    // With automatic reconnection the client retries a failed first attempt by itself, with a growing pause;
    // every 30 s it is asked to try at once, so start-up never waits longer than that for a broker that is back.
    client->connect(opts);
    std::unique_lock lock(l.mu);
    while (!l.cv.wait_for(lock, kFirstConnectRetry, [&] { return l.stopping || l.state == LinkState::Connected; })) {
      lock.unlock();
      try {
        client->reconnect();
      } catch (const mqtt::exception&) {
        // Already trying; the next round asks again.
      }
      lock.lock();
    }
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
  std::jthread events;
  {
    std::lock_guard lock(l.mu);
    l.stopping = true;
    client = l.client;
    events = std::move(l.events);
  }
  l.cv.notify_all();
  events = std::jthread();  // requests stop and joins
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
    std::lock_guard lock(l.mu);
    l.client.reset();
    l.state = LinkState::NotCreated;
    l.inbox.clear();
    l.inboxBytes = 0;
  }
  client.reset();
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = false; });
  ResetControlForTest();
}

}  // namespace broker
