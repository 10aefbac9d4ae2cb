// fleetsim paho: what N idle site clients cost fleetsim itself, made with its own small client and with the
// Paho library the agent uses (each with the agent's client id, last will, subscription and keep-alive), one
// after the other against the same broker. It tells which client can play thousands of sites on one machine.
#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <thread>

#include "broker_under_test.h"
#include "cli.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

// Connects n clients of fleetsim's own Fleet and then n Paho clients to one broker and prints what
// each set costs this process. Each set has its own block, so the first is stopped and destroyed
// before the second is made. A block times the connecting, samples the process, idles for the hold
// time and samples again. costLine takes the cores from both samples, but memory and threads from
// the second alone.
std::string costLine(const char* what, int n, double connectSecs, const GroupSample& a, const GroupSample& b) {
  return fmt::format(
      "{}: {} clients up in {:.1f} s; while idle {:.3f} cores, RSS {:.1f} MiB, PSS {:.1f} MiB, "
      "anonymous {:.1f} MiB, {} threads",
      what, n, connectSecs, CoresBetween(a, b), static_cast<double>(b.rssKiB) / 1024.0,
      static_cast<double>(b.pssKiB) / 1024.0, static_cast<double>(b.anonKiB) / 1024.0, b.threads);
}

}  // namespace

int PahoMain(const Args& args) {
  const auto unknown = args.Unknown({"broker", "sites", "hold"});
  if (!unknown.empty()) {
    throw std::runtime_error("unknown option " + unknown.front());
  }
  RaiseDescriptorLimit();
  const int n = static_cast<int>(args.GetInt("sites", 1000));
  const auto hold = std::chrono::seconds(args.GetInt("hold", 60));
  BrokerUnderTest broker(args.Get("broker", "mosquitto"), {});
  Say("fleetsim paho: " + broker.Describe());
  // The later figures are for the whole process, so this baseline is what the clients' share has
  // to be judged against.
  const auto idle = SampleProcesses({::getpid()});
  Figure(fmt::format("fleetsim before any client: RSS {:.1f} MiB, PSS {:.1f} MiB, {} threads",
                     static_cast<double>(idle.rssKiB) / 1024.0, static_cast<double>(idle.pssKiB) / 1024.0,
                     idle.threads));

  {
    FleetOptions fo;
    fo.servers = broker.servers();
    fo.sites = n;
    fo.shares[0] = 1;
    fo.shares[1] = fo.shares[2] = 0;
    Fleet fleet(fo);
    const auto t0 = Clock::now();
    fleet.Start();
    // The limit grows with the fleet: 1000 sites get 1000 / 100 + 120 = 130 s.
    if (!fleet.WaitAllUp(std::chrono::seconds(n / 100 + 120))) {
      throw std::runtime_error("not every own client connected");
    }
    const double up = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto a = SampleProcesses({::getpid()});
    std::this_thread::sleep_for(hold);
    const auto b = SampleProcesses({::getpid()});
    Figure(costLine("own client", n, up, a, b));
    fleet.Stop();
  }

  {
    std::vector<std::unique_ptr<mqtt::async_client>> clients;
    const std::string uri = "tcp://" + broker.servers()[0].host + ":" + std::to_string(broker.servers()[0].port);
    const auto t0 = Clock::now();
    std::vector<mqtt::token_ptr> pending;
    for (int i = 0; i < n; ++i) {
      // Six fixed digits and the index as 26 hex digits make a 32-character id that differs for
      // each client. The subscription topic further down builds the same id again from i.
      const std::string mac = fmt::format("f1ee75{:026x}", i);
      auto c = std::make_unique<mqtt::async_client>(uri, "site_" + std::to_string(100000 + i) + "-ctl_" + mac,
                                                    mqtt::create_options(MQTTVERSION_DEFAULT));
      auto opts = mqtt::connect_options_builder()
                      .keep_alive_interval(30s)
                      .connect_timeout(30s)
                      .clean_session(true)
                      .automatic_reconnect(1s, 10min)
                      .will(mqtt::will_options("telvo/quorvex/lwt", "offline#" + mac, 0, false))
                      .finalize();
      // The call returns a token without waiting for the broker, so all connections are under way
      // before the first is waited for.
      pending.push_back(c->connect(opts));
      clients.push_back(std::move(c));
    }
    for (auto& t : pending) {
      // The limit runs for each token from its turn, not for the whole set. A timeout is not an
      // error here: a client that is still not connected gets no subscription and is not counted.
      t->wait_for(120s);
    }
    std::vector<mqtt::token_ptr> subs;
    for (int i = 0; i < n; ++i) {
      if (clients[static_cast<size_t>(i)]->is_connected()) {
        // A skipped client leaves no gap, so positions in subs need not match those in clients;
        // the tokens are only waited for.
        subs.push_back(
            clients[static_cast<size_t>(i)]->subscribe(fmt::format("telvo/quorvex/f1ee75{:026x}/cmd", i), 0));
      }
    }
    for (auto& t : subs) {
      t->wait_for(60s);
    }
    // Taken after the subscriptions are answered, so the time covers more than the connecting.
    const double up = std::chrono::duration<double>(Clock::now() - t0).count();
    int connected = 0;
    for (auto& c : clients) {
      // Unlike the own clients, where one missing connection ends the run, this set is reported
      // with the number that is really up.
      connected += c->is_connected() ? 1 : 0;
    }
    const auto a = SampleProcesses({::getpid()});
    std::this_thread::sleep_for(hold);
    const auto b = SampleProcesses({::getpid()});
    Figure(costLine("Paho C++ async_client", connected, up, a, b));
    for (auto& c : clients) {
      // Caught for each client, so that one that cannot disconnect does not keep the rest from
      // doing so.
      try {
        c->disconnect()->wait_for(5s);
      } catch (const mqtt::exception&) {
      }
    }
  }
  return 0;
}

}  // namespace fleetsim
