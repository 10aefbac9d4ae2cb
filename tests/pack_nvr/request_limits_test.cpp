// What bounds an NVR exchange besides its time-outs: a whole-request budget a thread puts its requests under (the
// daily recording-day request), the cap on each query's answer, and the cap on a channel list.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "nvr_fixture.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/client.h"
#include "support/fake_clock.h"
#include "support/fake_huawei.h"
#include "support/fake_spc.h"

namespace {

using namespace std::chrono_literals;
using support::FakeHikvision;

// A generous real-time bound for a command that should end at once (the machine is shared and slow at times).
constexpr auto kEndsSoon = 60s;

class RequestLimitsTest : public nvrtest::NvrTest {
 protected:
  void SetUp() override {
    NvrTest::SetUp();
    pack_nvr::ResetHuaweiForTest();
    pack_nvr::ResetSpcForTest();
    // Two minutes a request, as in the agent: a budget that did not work would leave a stalled request hanging.
    pack_nvr::SetNvrRequestLimits(pack_nvr::NvrRequestLimits{});
  }
  void TearDown() override {
    nvr_.ReleaseHung();
    pack_nvr::ResetHuaweiForTest();
    pack_nvr::ResetSpcForTest();
    NvrTest::TearDown();
  }
};

TEST(NvrBudget, NestedBudgetsKeepTheEarlierDeadline) {
  const auto t = support::LocalTime(2024, 5, 6, 11);
  EXPECT_FALSE(pack_nvr::NvrDeadline().has_value());
  {
    const pack_nvr::ScopedNvrDeadline outer(t + 10s);
    {
      const pack_nvr::ScopedNvrDeadline inner(t + 20s);
      EXPECT_EQ(pack_nvr::NvrDeadline(), t + 10s);
    }
    {
      const pack_nvr::ScopedNvrDeadline inner(t + 5s);
      EXPECT_EQ(pack_nvr::NvrDeadline(), t + 5s);
    }
    EXPECT_EQ(pack_nvr::NvrDeadline(), t + 10s);
    // Another thread has a budget of its own (none).
    EXPECT_FALSE(std::async(std::launch::async, [] { return pack_nvr::NvrDeadline(); }).get().has_value());
  }
  EXPECT_FALSE(pack_nvr::NvrDeadline().has_value());
}

// A recorder that stalls is let go when the budget runs out on the process clock, and a request made after that
// never reaches it.
TEST_F(RequestLimitsTest, StalledRequestEndsWithItsBudgetAndLaterOnesAreNotSent) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 11));
  nvr_.SetMode("/System/time", FakeHikvision::Mode::Hang);
  const auto deadline = clock->now() + 30s;
  struct Outcome {
    std::string first, second;
    size_t sentAfterBudget = 0;
  };
  auto run = std::async(std::launch::async, [&] {
    const pack_nvr::ScopedNvrDeadline budget(deadline);
    Outcome o;
    o.first = pack_nvr::GetNVR_Exec("get_system_time", "get_system_time", false);
    const size_t before = nvr_.Requests().size();
    o.second = pack_nvr::GetNVR_Exec("get_device_info", "get_device_info", false);
    o.sentAfterBudget = nvr_.Requests().size() - before;
    return o;
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (nvr_.Hanging() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(nvr_.Hanging(), 1u);
  clock->Advance(29s);
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "still inside the budget";
  clock->Advance(1s);
  ASSERT_EQ(run.wait_for(kEndsSoon), std::future_status::ready);
  const Outcome o = run.get();
  EXPECT_EQ(o.first, "");
  EXPECT_EQ(o.second, "");
  EXPECT_EQ(o.sentAfterBudget, 0u);
  EXPECT_NE(Log().find(pack_nvr::kNvrBudgetSpent), std::string::npos) << Log();
}

// The daily run waits for the recording-day file only within its budget: another run may hold it for as long as
// its own requests take. It then gives up without a word to the recorder and without reporting a state.
TEST_F(RequestLimitsTest, RecordingDayRunWaitsForTheDayFileOnlyWithinItsBudget) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 11));
  std::unique_lock held(pack_nvr::DayDistributionMutex());  // another run is writing the file
  auto run = std::async(std::launch::async, [&] {
    const pack_nvr::ScopedNvrDeadline budget(clock->now() + 30s);
    return pack_nvr::GetNVR_Exec("get_date_distribution", "get_date_distribution", false);
  });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "waits while the budget lasts";
  clock->Advance(30s);
  const auto status = run.wait_for(kEndsSoon);
  held.unlock();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(run.get(), "");
  EXPECT_TRUE(nvr_.Requests().empty());
  EXPECT_TRUE(Notifs().empty());
  EXPECT_NE(Log().find("get_date_distribution skipped"), std::string::npos) << Log();
}

// Each query's answer has a cap that fits what it carries; only the base64 picture keeps a large one.
TEST_F(RequestLimitsTest, EachQueryHasACapThatFitsItsAnswer) {
  support::FakeHuawei hw;
  support::FakeSpc spc;
  const auto padded = [](size_t bytes) { return std::string(bytes, 'A'); };
  const auto hkDevice = [&](size_t bytes) { return "<DeviceInfo><model>" + padded(bytes) + "</model></DeviceInfo>"; };
  const auto hwNtp = [&](size_t bytes) {
    return R"({"result":"success","data":{"ntp_enable":true,"custom_server":")" + padded(bytes) + R"("}})";
  };
  const auto spcInfo = [&](size_t bytes) {
    return "<envelope><body><error>0</error><content><system><info><type>" + padded(bytes) +
           "</type></info></system></content></body></envelope>";
  };
  pack_nvr::NvrSettings hwSettings{hw.Address(), "https://" + hw.Address() + "/API", "admin", "s3cret!", ""};
  pack_nvr::NvrSettings spcSettings{spc.Address(), "http://" + spc.Address() + "/tdkcgi", "nvr-admin", "pw",
                                    spc.LoginURL()};
  pack_nvr::NvrSettings hkSettings{nvr_.Address(), "http://" + nvr_.Address() + "/ISAPI", "admin", "s3cret!", ""};

  const struct Case {
    const char* name;
    std::function<void()> answer;       // sets the fake's answer
    std::function<std::string()> send;  // the request's error, "" on success
    size_t cap;                         // the cap it runs into, 0 when it fits
  } cases[] = {
      {"Hikvision device information of 60 KiB", [&] { nvr_.SetBody("/System/deviceInfo", hkDevice(60 * 1024)); },
       [&] { return pack_nvr::HikvisionDriver(hkSettings).hkGetDeviceInfo().error; }, 0},
      {"Hikvision device information of 100 KiB", [&] { nvr_.SetBody("/System/deviceInfo", hkDevice(100 * 1024)); },
       [&] { return pack_nvr::HikvisionDriver(hkSettings).hkGetDeviceInfo().error; }, 64 * 1024},
      {"Huawei NTP answer of 100 KiB", [&] { hw.SetBody("/SystemConfig/NTP/Get", hwNtp(100 * 1024)); },
       [&] {
         pack_nvr::HuaweiDriver d(hwSettings);
         const std::string login = d.Login();
         return login.empty() ? d.hwGetSystemConfigNTP().error : "login: " + login;
       },
       64 * 1024},
      {"Huawei picture of 3 MiB",
       [&] { hw.SetBody("/Snapshot/Get", R"({"result":"success","data":{"picture":")" + padded(3 << 20) + "\"}}"); },
       [&] {
         pack_nvr::HuaweiDriver d(hwSettings);
         const std::string login = d.Login();
         return login.empty() ? d.hwSendRequest(hwSettings.BaseURL + "/Snapshot/Get", "POST", "").error
                              : "login: " + login;
       },
       0},
      {"SPC system information of 100 KiB", [&] { spc.SetBody("get.system.info", spcInfo(100 * 1024)); },
       [&] {
         pack_nvr::SpcDriver d(spcSettings);
         const std::string login = d.Login();
         return login.empty() ? d.spcGetDeviceInfo().error : "login: " + login;
       },
       64 * 1024},
      {"SPC system information of 10 KiB", [&] { spc.SetBody("get.system.info", spcInfo(10 * 1024)); },
       [&] {
         pack_nvr::SpcDriver d(spcSettings);
         const std::string login = d.Login();
         return login.empty() ? d.spcGetDeviceInfo().error : "login: " + login;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    const std::string err = c.send();
    EXPECT_EQ(err, c.cap == 0 ? "" : fmt::format("answer larger than {} bytes", c.cap));
  }
  pack_nvr::ResetHuaweiForTest();  // the shared client's connections, before the fake stops
}

// A channel list longer than any recorder's keeps its first 512 channels, says so once, and the status record
// stays small.
TEST_F(RequestLimitsTest, ChannelListsKeepTheFirst512Channels) {
  support::FakeSpc spc;
  std::string hk = "<ChannelInfoList>";
  std::string sp = "<envelope><body><error>0</error><content><channelmanagement><channeltype>";
  for (int i = 1; i <= 2000; ++i) {
    const bool online = i == 3;
    hk += fmt::format(
        "<ChannelInfo><id>{}</id><EagleEye><StreamFusion><InsertChanNo>{}</InsertChanNo></StreamFusion></EagleEye>"
        "</ChannelInfo>",
        i, online ? 3 : 0);
    sp += fmt::format("<channel><id>{}</id><type>{}</type></channel>", i, online ? "IPC" : "");
  }
  hk += "</ChannelInfoList>";
  sp += "</channeltype></channelmanagement></content></body></envelope>";
  nvr_.SetBody("/AUXInfo/attributes/Channels", hk);
  spc.SetBody("get.channelmanagement.channeltype", sp);

  const struct Case {
    const char* tipe;
    std::string address;
  } cases[] = {{"hikvision", nvr_.Address()}, {"spc", spc.Address()}};
  helpers::log::SetRepeatWindow({});  // both families log the same line from one call site
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tipe);
    models::State().Reset();
    UseNvr(c.tipe, c.address, "admin", "s3cret!");
    setting::Config().Set("monstats.nvr.login-url", spc.LoginURL());
    const size_t logBefore = Log().size();
    ASSERT_NE(pack_nvr::GetNVR_Exec("get_nvr_info", "get_nvr_info", false), "") << Log();
    const models::NVRData n = Nvr();
    ASSERT_TRUE(n.CamInfo.has_value());
    EXPECT_EQ(n.CamInfo->size(), 512u);
    EXPECT_EQ(n.CamInfo->back().ChannelId, 512);
    EXPECT_EQ(std::count_if(n.CamInfo->begin(), n.CamInfo->end(), [](auto& ch) { return ch.Status == "Online"; }), 1);
    const std::string log = Log().substr(logBefore);
    const std::string line = "NVR channel list: 2000 channels listed, only the first 512 are kept";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per answer";
  }
}

}  // namespace
