// `quorvex check` against the simulated site, as a technician runs it in the agent's working folder: everything up,
// each part down in turn, the serial port held by the running agent, and a config.yml with a typo and no broker.
// The check never changes config.yml and leaves no file behind. What it prints on the simulated site is shown.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "helpers/process.h"
#include "site_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct CheckRun {
  int status = -1;
  std::string out;
};

class CheckTest : public SiteTest {
 protected:
  CheckRun Check() {
    helpers::ProcessOptions run;
    run.argv = {"/usr/bin/env",     "-C",
                agentDir_.string(), "QUORVEX_MACHINE_ID_FILE=" + (agentDir_ / "machine-id").string(),
                QUORVEX_BINARY,     "check"};
    run.timeout = 2min;
    const auto t0 = std::chrono::steady_clock::now();
    const helpers::ProcessResult r = helpers::RunProcess(run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r.started) << r.start_error;
    EXPECT_TRUE(r.err.empty()) << r.err;
    std::cout << "---- quorvex check (" << seconds << " s, exit " << r.exit_code << ") ----\n" << r.out;
    return CheckRun{r.exit_code, r.out};
  }

  // The line of a check ("" when there is none).
  static std::string Line(const std::string& out, const std::string& name) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.size() > 6 && l.compare(6, name.size(), name) == 0) {
        return l;
      }
    }
    return "";
  }
};

TEST_F(CheckTest, EverythingUpThenEachPartDownInTurn) {
  const std::string config = support::ReadFile(agentDir_ / "config.yml");
  struct stat before {};
  ASSERT_EQ(::stat((agentDir_ / "config.yml").c_str(), &before), 0);

  const CheckRun up = Check();
  EXPECT_EQ(up.status, 0);
  for (const char* name : {"config.yml", "broker", "backend", "recorder", "serial port", "disk space"}) {
    EXPECT_EQ(Line(up.out, name).rfind("OK", 0), 0u) << name << "\n" << up.out;
  }
  EXPECT_NE(Line(up.out, "serial port").find("the UPS answers, input 229.0 V"), std::string::npos);
  EXPECT_NE(Line(up.out, "backend").find("names site 12, a hikvision recorder at " + site_->NvrAddress()),
            std::string::npos);
  EXPECT_NE(up.out.find("Every check passed."), std::string::npos);

  const struct {
    const char* part;
    std::function<void(bool)> set;
    const char* reason;
  } parts[] = {
      {"broker", [&](bool upNow) { upNow ? broker_->Start() : broker_->Stop(); }, "cannot reach 127.0.0.1:"},
      {"backend", [&](bool upNow) { site_->SetBackendUp(upNow); }, "no answer to the site lookup"},
      {"recorder", [&](bool upNow) { site_->SetNvrUp(upNow); }, "login to the hikvision recorder at"},
      {"serial port", [&](bool upNow) { site_->SetSerialUp(upNow); }, "does not exist"},
  };
  for (const auto& p : parts) {
    p.set(false);
    const CheckRun down = Check();
    EXPECT_EQ(down.status, 1) << p.part;
    const std::string line = Line(down.out, p.part);
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << p.part << "\n" << down.out;
    EXPECT_NE(line.find(p.reason), std::string::npos) << line;
    EXPECT_NE(down.out.find(" failed: " + std::string(p.part)), std::string::npos) << down.out;
    p.set(true);
  }

  // Only read: the file as it was, nothing left behind (no login files of the recorder, no persistence).
  EXPECT_EQ(support::ReadFile(agentDir_ / "config.yml"), config);
  struct stat after {};
  ASSERT_EQ(::stat((agentDir_ / "config.yml").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(agentDir_)) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config.yml", "machine-id"}));
}

TEST_F(CheckTest, WhileTheAgentRunsItsSerialPortIsNoFailure) {
  StartAgent();
  ASSERT_GE(observer_->WaitFor([](const MqttMessage& m) { return !AllData(m).is_null(); }, 60s), 0);
  // The agent holds the port once it has opened it (it asks the UPS every few seconds).
  ASSERT_TRUE(Eventually([&] { return !site_->Micro().CommandTexts().empty(); }, 30s));
  const size_t before = observer_->Count();

  const CheckRun r = Check();
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string line = Line(r.out, "serial port");
  EXPECT_EQ(line.rfind("OK", 0), 0u) << line;
  EXPECT_NE(line.find("is held by the running agent, quorvex (pid " + std::to_string(agent_->pid()) + ")"),
            std::string::npos)
      << line;

  // The check's own broker connection takes nothing from the agent's: no last will goes out for it.
  std::this_thread::sleep_for(2s);
  EXPECT_LT(observer_->WaitFor([](const MqttMessage& m) { return m.topic == kWillTopic; }, 1s, before), 0);
  EXPECT_TRUE(agent_->Running());
}

TEST_F(CheckTest, AConfigurationWithATypoAndNoBroker) {
  std::string config = support::ReadFile(agentDir_ / "config.yml");
  config.replace(config.find("  server: 127.0.0.1\n"), 20, "  sever: 127.0.0.1\n");
  support::WriteFile(agentDir_ / "config.yml", config);

  const CheckRun r = Check();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL  config.yml   unknown key \"mqtt.sever\" (did you mean \"mqtt.server\"?)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAIL  config.yml   mqtt.server is not set: the address of the MQTT broker"), std::string::npos)
      << r.out;
  EXPECT_EQ(Line(r.out, "broker").rfind("FAIL", 0), 0u) << r.out;
  EXPECT_EQ(support::ReadFile(agentDir_ / "config.yml"), config);
}

}  // namespace
}  // namespace e2e
