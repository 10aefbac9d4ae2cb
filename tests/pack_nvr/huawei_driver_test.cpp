// The Huawei driver against the fake HTTPS NVR: the login with its cookie and token files, the full state query
// and its mapping, the channel and storage rules, answers without "success", the setters' bodies, connection
// reuse, and answers the driver must survive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "encoding/json_writer.h"
#include "models/record_json.h"
#include "nvr_fixture.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/seams.h"
#include "support/fake_clock.h"
#include "support/fake_huawei.h"

namespace {

using nvrtest::Notif;
using support::FakeHuawei;

constexpr const char* kCookie = "SessionID=hw-session-1; Path=/; Secure; HttpOnly";

// Runs the driver through GetNVR_Exec against an in-process HTTPS recorder. SetUp points the
// configured NVR at the fake's address; a test then shapes the fake's login, bodies or mode, calls
// Exec, and checks four results: the returned envelope, the requests the fake recorded, the stored
// NVRData, and the notifications and log. The driver keeps state between commands (shared client,
// cookie, token, disk flag), which is why it is reset on both sides of each test.
class HuaweiTest : public nvrtest::NvrTest {
 protected:
  void SetUp() override {
    NvrTest::SetUp();
    pack_nvr::ResetHuaweiForTest();
    UseNvr("huawei", hw_.Address(), "admin", "s3cret!");
  }
  void TearDown() override {
    pack_nvr::ResetHuaweiForTest();  // closes the shared client's connections, which the server waits on
    hw_.Stop();
    NvrTest::TearDown();
  }

  // An empty text repeats the word, so a plain query needs one argument, while setters pass
  // "word#field#field". The result is the JSON envelope, or an empty string when the command
  // failed. A failed login alone need not empty it, as the tests below show.
  std::string Exec(const std::string& word, const std::string& text = "", bool pub = false) {
    return pack_nvr::GetNVR_Exec(word, text.empty() ? word : text, pub);
  }

  // Requests after the login exchange (the digest challenge and its answer).
  std::vector<support::HwRequest> AfterLogin() {
    // Filters by path, not by position, so both halves of the digest exchange drop out however
    // many there are. The heartbeat stays and comes first: front() is the keep-alive, and index 1
    // is the first request the command itself made.
    std::vector<support::HwRequest> out;
    for (const auto& r : hw_.Requests()) {
      if (r.path != "/Web/Login") {
        out.push_back(r);
      }
    }
    return out;
  }

  // The mask drops the file type bits, leaving a value that compares directly with 0600. If stat
  // fails, the zeroed struct yields 0 and the test goes on with the failure recorded.
  static mode_t Mode(const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st.st_mode & 0777;
  }

  // Built with the fixture object, before SetUp runs, because SetUp needs its address. Each test
  // gets a new one, so bodies and modes set in one test do not reach the next.
  FakeHuawei hw_;
};

// The clock is fixed at 11:00:00 while the recorder reports 10:20:30, so the check of Dt (the
// agent's time) cannot be met by the recorder's own time or the other way round.
TEST_F(HuaweiTest, GetNvrInfoThroughTheFrameLogsInQueriesInOrderAndMaps) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 11, 0, 0));
  const std::string env = Exec("get_nvr_info", "", false);
  ASSERT_FALSE(env.empty()) << Log();

  // The login answers the digest challenge; the keep-alive follows; then the six queries in their order.
  const std::vector<std::string> expected = {"/Web/Login",
                                             "/Web/Login",
                                             "/Login/Heartbeat",
                                             "/SystemInfo/Channel/Get",
                                             "/StorageConfig/Disk/Get",
                                             "/SystemInfo/Network/Get",
                                             "/SystemConfig/DateTime/Get",
                                             "/SystemConfig/NTP/Get",
                                             "/SystemInfo/Base/Get"};
  EXPECT_EQ(hw_.Paths(), expected);
  for (const auto& r : AfterLogin()) {
    EXPECT_TRUE(r.accepted) << r.path << " cookie=" << r.cookie << " token=" << r.token;
    EXPECT_EQ(r.cookie, kCookie) << "the Set-Cookie value goes back unchanged, attributes included";
    // Holds for the heartbeat too, which has a JSON body and still goes out without a content
    // type.
    EXPECT_EQ(r.contentType, "") << r.path;
  }
  // Compared byte for byte, so the tabs and line breaks of the request body are part of what is
  // fixed here.
  EXPECT_EQ(AfterLogin().front().body, "{\n\t\"data\": {\n\t\t\"keep_alive\": true\n\t}\n}");

  const models::NVRData n = Nvr();
  EXPECT_EQ(n.DeviceInfo.Model, "NVR800-A01");
  EXPECT_EQ(n.DeviceInfo.Firmware, "V500R002C10SPC100");
  EXPECT_EQ(n.StorageInfo.Capacity, 3815447);
  EXPECT_EQ(n.StorageInfo.FreeSpace, 1024000);
  EXPECT_EQ(n.StorageInfo.DiskStatus, "Normal");
  EXPECT_EQ(n.StorageInfo.Overwrite, "on");
  EXPECT_EQ(n.NetworkInfo.IPAddr, "192.168.8.200");
  EXPECT_EQ(n.NetworkInfo.Subnet, "255.255.255.0");
  EXPECT_EQ(n.NetworkInfo.DNSPrimary, "8.8.8.8");
  EXPECT_EQ(n.NetworkInfo.DNSSecondary, "1.1.1.1");
  EXPECT_EQ(n.SystemTime.Datetime, "2024-05-06 10:20:30");
  EXPECT_EQ(n.SystemTime.Dateformat, "YYYY-MM-DD");
  EXPECT_EQ(n.SystemTime.Timezone, "GMT+07:00");
  EXPECT_TRUE(n.NtpConfig.Enable);
  EXPECT_EQ(n.NtpConfig.Server, "10.0.0.1");
  // The NTP answer carries only an enable flag and a server, so port and interval have no source
  // and stay empty.
  EXPECT_EQ(n.NtpConfig.Port, "");
  EXPECT_EQ(n.NtpConfig.Interval, "");
  ASSERT_TRUE(n.CamInfo.has_value());
  std::vector<std::tuple<int64_t, std::string, std::string>> cams;
  for (const auto& c : *n.CamInfo) {
    cams.emplace_back(c.ChannelId, c.Channel, c.Status);
  }
  // The channels arrive as members of a JSON object, so their order in the list is not relied on.
  // Sorting puts the tuples in id order; the id is the number inside the name, CH12 giving 12.
  std::sort(cams.begin(), cams.end());
  EXPECT_EQ(cams, (std::vector<std::tuple<int64_t, std::string, std::string>>{{1, "CH1", "Online"},
                                                                              {12, "CH12", "Offline"}}));
  // Counts the listed channels, not the working ones: CH12 is offline and still makes it 2.
  EXPECT_EQ(n.CamInfoStatus, 2);
  EXPECT_EQ(n.Dt, models::Time::At(support::LocalTime(2024, 5, 6, 11, 0, 0)));

  // Serialises the stored record again to build the expected text, which shows that the command's
  // answer and the shared state hold the same values. The uneven blanks around the colons belong
  // to the envelope's format.
  encoding::JsonWriter w;
  models::WriteNVRData(w, n);
  EXPECT_EQ(env, R"({"cmd": "get_nvr_info", "error" : false, "data": )" + w.str() + "}");
  // One offline camera does not make the cctv report a fault.
  EXPECT_EQ(CctvNotifs(), (std::vector<Notif>{{"cctv", 1, ""}}));
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}})) << "the second disk's fault does not count";
  EXPECT_FALSE(pack_nvr::GlobalNVRHDDHuawei());
  EXPECT_TRUE(publisher_->Sent().empty());

  EXPECT_EQ(support::ReadFile("cookie.txt"), kCookie);
  EXPECT_EQ(support::ReadFile("csrftoken.txt"), "csrf-token-1");
  EXPECT_EQ(Mode("cookie.txt"), 0600u);
  EXPECT_EQ(Mode("csrftoken.txt"), 0600u);
  EXPECT_EQ(Log().find("hw-session-1"), std::string::npos) << "cookie values are never logged";
}

// The second command logs in again, but its queries travel over the connection left open by the
// first. The count read after ClearRequests covers the second command alone.
TEST_F(HuaweiTest, OneCommandOpensAtMostTwoConnectionsAndLaterOnesReuseTheShared) {
  ASSERT_FALSE(Exec("get_nvr_info").empty()) << Log();
  EXPECT_LE(hw_.Connections(), 2u) << "one login client, one reused connection for the queries";
  hw_.ClearRequests();
  ASSERT_FALSE(Exec("get_nvr_info").empty()) << Log();
  EXPECT_EQ(hw_.Connections(), 1u) << "only the login connects anew";
}

// With several Set-Cookie headers the last one wins; they are not joined. Its Path is not
// interpreted either: a cookie limited to /API still goes out with /Login/Heartbeat.
TEST_F(HuaweiTest, TwoCookiesLeaveTheSecondInTheFileAndOnTheWire) {
  hw_.SetLogin(200, {"first=1; Path=/", "SessionID=second; Path=/API; Secure"}, "tok-2");
  ASSERT_FALSE(Exec("get_device_info").empty()) << Log();
  EXPECT_EQ(support::ReadFile("cookie.txt"), "SessionID=second; Path=/API; Secure");
  for (const auto& r : AfterLogin()) {
    EXPECT_EQ(r.cookie, "SessionID=second; Path=/API; Secure");
    EXPECT_EQ(r.token, "tok-2");
    EXPECT_TRUE(r.accepted);
  }
}

// A refused login does not fail the command. The first, good command fills the cookie and token;
// each bad login after it must leave both alone, and the query then runs on the old session. The
// 503 case offers a cookie and a token, so the status has to be checked before either is taken.
TEST_F(HuaweiTest, LoginWithoutCookiesOrWithAnErrorStatusKeepsThePreviousValues) {
  ASSERT_FALSE(Exec("get_ntp").empty()) << Log();
  struct Case {
    int status;
    std::vector<std::string> cookies;
    const char* logged;
  };
  const Case cases[] = {
      {401, {}, "Error while login to NVR:  401 Unauthorized"},
      {200, {}, "Error while login to NVR:  No cookies found"},
      {503, {"ignored=1"}, "Error while login to NVR:  503 Service Unavailable"},
  };
  // The log is searched whole and keeps growing, so the three expected texts must differ for each
  // case to prove its own message.
  for (const Case& c : cases) {
    hw_.SetLogin(c.status, c.cookies, "other-token");
    hw_.ClearRequests();
    const std::string env = Exec("get_ntp");
    EXPECT_NE(env.find(R"("cmd": "get_ntp")"), std::string::npos) << c.logged << "\n" << Log();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    for (const auto& r : AfterLogin()) {
      EXPECT_EQ(r.cookie, kCookie) << c.logged;
      EXPECT_EQ(r.token, "csrf-token-1") << c.logged;
    }
    EXPECT_EQ(support::ReadFile("cookie.txt"), kCookie);
  }
}

// The file exists beforehand with mode 0644, because a mode given when opening applies only to a
// newly created file. The driver therefore has to tighten an existing file as well. The inner
// braces close the stream, so "stale" is on disk before the command runs.
TEST_F(HuaweiTest, MissingTokenIsSentEmptyAndFilesAreMadeOwnerOnly) {
  { std::ofstream("cookie.txt") << "stale"; }
  ::chmod("cookie.txt", 0644);
  hw_.SetLogin(200, {"sid=x"}, std::nullopt);
  ASSERT_FALSE(Exec("get_ntp").empty()) << Log();
  EXPECT_EQ(Mode("cookie.txt"), 0600u);
  EXPECT_EQ(support::ReadFile("csrftoken.txt"), "");
  const auto after = AfterLogin();
  ASSERT_FALSE(after.empty());
  // The last request is looked at because it belongs to the query itself, not to the heartbeat.
  EXPECT_TRUE(after.back().accepted);
  EXPECT_EQ(after.back().token, "");
  EXPECT_EQ(after.back().cookie, "sid=x");
}

// The recorder's certificate is self-signed: its public key is pinned at the first successful login, refused when
// it changes, and the pin is dropped when the configured address names another recorder.
TEST_F(HuaweiTest, RecorderKeyIsPinnedOnFirstUse) {
  const std::string here = hw_.Address();
  const std::string other = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The pin file's format: the recorder's address on one line, its key on the next, each ended by
  // a line break.
  const std::string pinned = here + "\n" + hw_.PublicKeyPin() + "\n";
  // A null logged means that no particular message is expected. For the refused key, before and
  // after are equal: a refusal must not overwrite the pin, or the next command would accept the
  // new key.
  const struct Case {
    const char* name;
    std::optional<std::string> before;  // the pin file before the command (none: absent)
    bool served;
    std::string after;  // the pin file after it
    const char* logged;
  } cases[] = {
      {"first login pins the key", std::nullopt, true, pinned, "NVR certificate key pinned for"},
      {"the pinned key is accepted", pinned, true, pinned, nullptr},
      {"another key at the same address is refused", here + "\n" + other + "\n", false, here + "\n" + other + "\n",
       "NVR certificate refused: the recorder at "},
      {"a pin of another address is dropped", "10.9.9.9:443\n" + other + "\n", true, pinned,
       "NVR address changed from 10.9.9.9:443 to "},
      {"a damaged pin file is replaced", std::string("garbage"), true, pinned, "NVR key pin unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the client of the case before. With its connection still open, a command could be
    // answered without a new handshake, and the pin written below would not be put to the test.
    pack_nvr::ResetHuaweiForTest();
    ::unlink(pack_nvr::kNvrKeyPinFile);
    if (c.before) {
      std::ofstream(pack_nvr::kNvrKeyPinFile) << *c.before;
    }
    ClearNotifs();
    hw_.ClearRequests();
    // Only text added by this case is searched, since an earlier case may already have logged the
    // same message.
    const size_t logBefore = Log().size();
    const std::string env = Exec("get_ntp");
    const std::string log = Log().substr(logBefore);
    EXPECT_EQ(support::ReadFile(pack_nvr::kNvrKeyPinFile), c.after);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.served) {
      EXPECT_NE(env, "") << log;
      // An absent optional never equals a string, so the first case takes this branch. Where
      // before and after match, the file on disk is the one this test wrote with default
      // permissions, and its mode says nothing about the driver.
      if (c.before != c.after) {
        EXPECT_EQ(Mode(pack_nvr::kNvrKeyPinFile), 0600u) << "written by the agent: owner only";
      }
      continue;
    }
    EXPECT_EQ(env, "");
    // To the rest of the program a refused key looks the same as a recorder that cannot be
    // reached.
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}}));
    EXPECT_TRUE(hw_.Requests().empty()) << "nothing, credentials included, went to the other key";
  }
}

// TearDown stops the fake a second time, so Stop has to accept being called twice.
TEST_F(HuaweiTest, UnreachableNvrIsALostConnection) {
  hw_.Stop();
  EXPECT_EQ(Exec("get_nvr_info"), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}}));
  EXPECT_NE(Log().find("Error login to NVR"), std::string::npos);
  EXPECT_NE(Log().find("Error GetNVR_Exec:  NVR Lost Connection<br>"), std::string::npos) << Log();
}

// The word is checked before anything else happens: no login, and not even the good "nvr"
// notification a command normally raises.
TEST_F(HuaweiTest, EmptyWordReturnsNothingWithoutLoggingIn) {
  EXPECT_EQ(pack_nvr::GetNVR_Exec("", "", true), "");
  EXPECT_TRUE(hw_.Requests().empty());
  EXPECT_TRUE(Notifs().empty());
}

// Two ways to miss a channel number: "Lobby" has no digits, and the other name has 30, too many
// for the id. The valid CH1 in the same answer is not kept either, so the list is stored whole or
// not at all. The notification's text is empty here, unlike the one for a lost connection.
TEST_F(HuaweiTest, ChannelNamesWithoutUsableDigitsFailTheChannelQuery) {
  for (const char* name : {"Lobby", "CH123456789012345678901234567890"}) {
    hw_.SetBody("/SystemInfo/Channel/Get",
                std::string(R"({"result":"success","data":{"channel_info":{"CH1":{"state":"Online"},")") + name +
                    R"(":{"state":"Online"}}}})");
    ClearNotifs();
    EXPECT_EQ(Exec("get_nvr_info"), "") << name;
    EXPECT_NE(Log().find("Error get channel info strconv.Atoi: parsing"), std::string::npos) << Log();
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}})) << name;
    EXPECT_TRUE(CctvNotifs().empty()) << "nothing of the query is stored or reported";
    EXPECT_FALSE(Nvr().CamInfo.has_value());
  }
}

TEST_F(HuaweiTest, ChannelListsReplaceTheEarlierOneAndCountEveryMember) {
  ASSERT_FALSE(Exec("get_nvr_info").empty()) << Log();
  // A later answer lists other channels: nothing of the earlier answer shows through. It lists far more than any
  // recorder has: the first 512 (in name order) are kept, and one log line says so.
  std::string big = R"({"result":"success","data":{"channel_info":{)";
  // Name order is text order: D1, D10, D100, D1000, D10000, D1001 and so on, which puts D1007
  // twelfth. It is therefore among the 512 kept, although by number it would be far outside. As
  // the only online channel, it proves which order the cut follows.
  for (int i = 1; i <= 10000; ++i) {
    big += (i > 1 ? "," : "") + fmt::format(R"("D{}":{{"state":"{}"}})", i, i == 1007 ? "Online" : "Offline");
  }
  big += "}}}";
  hw_.SetBody("/SystemInfo/Channel/Get", big);
  ClearNotifs();
  testing::internal::CaptureStdout();  // the channel record is printed whole
  const std::string env = Exec("get_nvr_info");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(env.empty()) << Log();
  EXPECT_NE(printed.find("hwChannelData {Result:success"), std::string::npos);
  models::NVRData n = Nvr();
  EXPECT_EQ(n.CamInfoStatus, 512);
  ASSERT_TRUE(n.CamInfo.has_value());
  EXPECT_EQ(n.CamInfo->size(), 512u);
  EXPECT_NE(Log().find("NVR channel list: 10000 channels listed, only the first 512 are kept"), std::string::npos)
      << Log();
  EXPECT_EQ(std::count_if(n.CamInfo->begin(), n.CamInfo->end(), [](auto& c) { return c.Status == "Online"; }), 1);
  // CH1 came from the first answer and every name in the second starts with D, so a hit here would
  // be a leftover.
  EXPECT_EQ(std::count_if(n.CamInfo->begin(), n.CamInfo->end(), [](auto& c) { return c.Channel == "CH1"; }), 0);
  EXPECT_EQ(CctvNotifs(), (std::vector<Notif>{{"cctv", 1, ""}}));

  // No member at all: the count drops to 0, the list stays, and the cameras are reported faulty.
  hw_.SetBody("/SystemInfo/Channel/Get", R"({"result":"success","data":{"channel_info":{}}})");
  ClearNotifs();
  ASSERT_FALSE(Exec("get_nvr_info").empty()) << Log();
  n = Nvr();
  EXPECT_EQ(n.CamInfoStatus, 0);
  EXPECT_EQ(n.CamInfo->size(), 512u);
  EXPECT_EQ(CctvNotifs(), (std::vector<Notif>{{"cctv", 0, "NVR CCTV Error<br>"}}));
}

// The flag is true when a disk is faulty. The cases run in order and share it: the empty list in
// the third shows the true left by the second, and the last case clears it. The status is compared
// exactly, so lowercase "normal" counts as a fault. A faulty disk gives two notifications, first
// the good one for the connection, then the disk error.
TEST_F(HuaweiTest, StorageStatusDrivesTheDiskFlag) {
  struct Case {
    std::string body;
    bool flag;
    std::vector<Notif> nvr;
  };
  const Case cases[] = {
      {R"({"result":"success","data":{"disk_info":[{"status":"Abnormal","total_size":5}],"over_write":"off"}})",
       true,
       {{"nvr", 1, ""}, {"nvr", 0, "NVR Hdd Error<br>"}}},
      {R"({"result":"success","data":{"disk_info":[{"status":"normal"}]}})",
       true,
       {{"nvr", 1, ""}, {"nvr", 0, "NVR Hdd Error<br>"}}},
      // No disk listed: the flag stays as the case before left it.
      {R"({"result":"success","data":{"disk_info":[]}})", true, {{"nvr", 1, ""}, {"nvr", 0, "NVR Hdd Error<br>"}}},
      {R"({"result":"success","data":{"disk_info":[{"status":"Normal"}]}})", false, {{"nvr", 1, ""}}},
  };
  for (const Case& c : cases) {
    hw_.SetBody("/StorageConfig/Disk/Get", c.body);
    ClearNotifs();
    ASSERT_FALSE(Exec("get_storage_info").empty()) << c.body << Log();
    EXPECT_EQ(pack_nvr::GlobalNVRHDDHuawei(), c.flag) << c.body;
    EXPECT_EQ(NvrNotifs(), c.nvr) << c.body;
  }
}

// A well-formed answer whose result is not "success" differs from a malformed one: the command
// succeeds with empty data, the connection is reported good, and the stored record keeps its
// earlier values. The body carries "Broken" and a size of 1 so that any accidental store would
// show.
TEST_F(HuaweiTest, AnswerWithoutSuccessGivesASuccessfulCommandWithEmptyData) {
  ASSERT_FALSE(Exec("get_storage_info").empty());
  const models::StorageInfo before = Nvr().StorageInfo;
  hw_.SetBody("/StorageConfig/Disk/Get",
              R"({"result":"error","data":{"disk_info":[{"status":"Broken","total_size":1}],"over_write":"x"}})");
  ClearNotifs();
  EXPECT_EQ(Exec("get_storage_info", "", true), R"({"cmd": "get_storage_info", "error" : false, "data": {}})");
  EXPECT_EQ(Nvr().StorageInfo.DiskStatus, before.DiskStatus);
  EXPECT_EQ(Nvr().StorageInfo.Capacity, before.Capacity);
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
  EXPECT_NE(Log().find("API request was not successful. unknown error on hwGetStorageInfo"), std::string::npos);
  // Only the second command asked to publish, so exactly one message is expected.
  ASSERT_EQ(publisher_->Sent().size(), 1u);
  EXPECT_EQ(publisher_->Sent()[0].topic, "quorvex/site/msg");
}

TEST_F(HuaweiTest, AnswersOfTheWrongShapeFailTheCommandWithoutHarm) {
  const std::map<std::string, std::string> kFixtureOf = {
      {"/SystemInfo/Channel/Get", "channel.json"}, {"/StorageConfig/Disk/Get", "disk.json"},
      {"/SystemInfo/Network/Get", "network.json"}, {"/SystemConfig/DateTime/Get", "datetime.json"},
      {"/SystemConfig/NTP/Get", "ntp.json"},       {"/SystemInfo/Base/Get", "base.json"},
  };
  // Each body breaks the expected type at one level: the root, the result, the data, a list in
  // place of an object, or a single field. A size must be a whole number, so both "big" and 1.5
  // fail. The 5000 open brackets check that deep nesting is an ordinary parse error and does not
  // exhaust the stack.
  const std::pair<const char*, std::string> cases[] = {
      {"/SystemInfo/Channel/Get", R"({"result":"success","data":{"channel_info":[{"state":"Online"}]}})"},
      {"/SystemInfo/Channel/Get", R"({"result":"success","data":{"channel_info":{"CH1":{"state":1}}}})"},
      {"/SystemInfo/Channel/Get", R"({"result":"success","data":[]})"},
      {"/SystemInfo/Channel/Get", R"({"result":7,"data":{}})"},
      {"/StorageConfig/Disk/Get", R"({"result":"success","data":{"disk_info":[{"total_size":"big"}]}})"},
      {"/StorageConfig/Disk/Get", R"({"result":"success","data":{"disk_info":[{"total_size":1.5}]}})"},
      {"/StorageConfig/Disk/Get", R"({"result":"success","data":{"disk_info":{"status":"Normal"}}})"},
      {"/SystemInfo/Network/Get", R"({"result":"success","data":{"wan":"eth0"}})"},
      {"/SystemConfig/DateTime/Get", R"(["result","success"])"},
      {"/SystemConfig/NTP/Get", R"({"result":"success","data":{"ntp_enable":"yes"}})"},
      {"/SystemInfo/Base/Get", R"({"result":"success","data":{"device_name":["a"]}})"},
      {"/SystemInfo/Base/Get", ""},
      {"/SystemInfo/Base/Get", std::string(5000, '[')},
  };
  for (const auto& [path, body] : cases) {
    hw_.SetBody(path, body);
    ClearNotifs();
    EXPECT_EQ(Exec("get_nvr_info"), "") << path << " " << body;
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}})) << body;
    // Puts the good answer back. The queries run in a fixed order, channels first, so a broken
    // body left behind would stop the later cases before they reached their own path.
    hw_.UseFixture(path, kFixtureOf.at(path));
  }
  hw_.SetMode("/SystemInfo/Network/Get", FakeHuawei::Mode::Garbage);
  EXPECT_EQ(Exec("get_nvr_info"), "");
  EXPECT_NE(Log().find("Error decoding JSON response:"), std::string::npos);
  EXPECT_NE(Log().find("Error get network info"), std::string::npos);
}

TEST_F(HuaweiTest, HangingNvrReleasesTheCommandAtTheTimeOut) {
  // Only the overall limit is shortened, the others keep their current values. Half a second keeps
  // the test quick while the fake holds back its answer to the second query.
  pack_nvr::NvrRequestLimits l = pack_nvr::GetNvrRequestLimits();
  l.overallTimeout = std::chrono::milliseconds(500);
  pack_nvr::SetNvrRequestLimits(l);
  hw_.SetMode("/StorageConfig/Disk/Get", FakeHuawei::Mode::Hang);
  EXPECT_EQ(Exec("get_nvr_info"), "");
  EXPECT_NE(Log().find("Error get storage info"), std::string::npos) << Log();
  // Lets the request the fake is still holding go before TearDown stops the server.
  hw_.ReleaseHung();
}

// The cookie is written to its file before it is first sent, so the file holds all 65546
// characters whatever becomes of the query. The log is searched for a run of 64 letters, which
// would also catch a shortened copy of the cookie.
TEST_F(HuaweiTest, OversizedCookieIsSurvived) {
  const std::string big = "SessionID=" + std::string(64 * 1024, 'a');
  hw_.SetLogin(200, {big}, "tok");
  Exec("get_ntp");  // the fake refuses a header this long; the command must fail or succeed, not crash
  EXPECT_EQ(support::ReadFile("cookie.txt"), big);
  EXPECT_EQ(Log().find(std::string(64, 'a')), std::string::npos);
}

// Fields are separated by "#", and the zone and server fields carry quotes meant to break out of
// their JSON strings. They must arrive escaped, with "x" as part of the zone's text and not as a
// member of its own. The time sent is 10:00:00 but the answer says 10:20:30, because the envelope
// holds the recorder's reply to a query made after the setting.
TEST_F(HuaweiTest, SettersSendEscapedBodiesAndAnswerWithTheQuery) {
  EXPECT_EQ(Exec("set_system_time", "set_system_time#2024-05-06#10:00:00#YYYY-MM-DD#GMT\"+7\", \"x\": \"y"),
            R"({"cmd": "set_system_time", "error" : false, "data": )" +
                std::string(R"({"result":"success","data":{"date":"2024-05-06","time":"10:20:30",)"
                            R"("date_format":"YYYY-MM-DD","time_zone":"GMT+07:00"}})") +
                "}");
  // Stays empty if no such request was made, which then fails the comparison below.
  std::string setBody;
  for (const auto& r : hw_.Requests()) {
    if (r.path == "/SystemConfig/DateTime/Set") {
      setBody = r.body;
    }
  }
  EXPECT_EQ(setBody,
            "{\n\t\"data\": {\n\t\t\"date\": \"2024-05-06\",\n\t\t\"time\": \"10:00:00\",\n\t\t\"date_format\": "
            "\"YYYY-MM-DD\",\n\t\t\"time_zone\": \"GMT\\\"+7\\\", \\\"x\\\": \\\"y\"\n\t}\n}");

  hw_.ClearRequests();
  const std::string env = Exec("set_ntp", "set_ntp#false#10.0.0.1\"}#123#60", false);
  EXPECT_EQ(
      env,
      R"({"cmd": "set_ntp", "error" : false, "data": {"result":"success","data":{"ntp_enable":true,"custom_server":"10.0.0.1"}}})");
  const auto reqs = AfterLogin();
  // Guards the indexing below. Index 0 is the heartbeat, so the setting is expected at 1 and the
  // query that supplies the answer at 2.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/SystemConfig/NTP/Set");
  // The port 123 and interval 60 from the command text do not appear in the body.
  EXPECT_EQ(reqs[1].body,
            "{\n\t\"data\": {\n\t\t\"ntp_enable\": true,\n\t\t\"custom_server\": \"10.0.0.1\\\"}\"\n\t}\n}");
  EXPECT_EQ(reqs[2].path, "/SystemConfig/NTP/Get");
  // Both setters were called without asking to publish. The single message is therefore from
  // set_ntp, and set_system_time sent none.
  ASSERT_EQ(publisher_->Sent().size(), 1u) << "set_ntp always publishes";
}

// This query passes the recorder's answer through as it came and stores nothing from it.
TEST_F(HuaweiTest, DeviceInfoAnswersRawAndChangesNothing) {
  const models::NVRData before = Nvr();
  const std::string env = Exec("get_device_info", "", false);
  std::string raw = FakeHuawei::Fixture("range.json");
  // The envelope carries the answer without line breaks, so they are taken out of the fixture
  // before comparing; everything else must match byte for byte.
  std::erase(raw, '\n');
  EXPECT_EQ(env, R"({"cmd": "get_device_info", "error" : false, "data": )" + raw + "}");
  EXPECT_EQ(Nvr().DeviceInfo.Model, before.DeviceInfo.Model);
  EXPECT_EQ(models::State().With([](models::Shared& s) { return s.My_NVRSetData.Tipe; }), "huawei");
  // A word this family does not know: success with empty data.
  EXPECT_EQ(Exec("get_content_search"), R"({"cmd": "get_content_search", "error" : false, "data": {}})");
}

// Needs no recorder, so it runs without the fixture. The digits come back as text: "007cam" keeps
// its zeros, and "D1-2" stops at the dash and gives "1". A name without digits gives an empty
// string, which is what makes the channel query above fail for "Lobby".
TEST(HuaweiNumericPart, FirstRunOfDigits) {
  const std::pair<const char*, const char*> cases[] = {{"CH12", "12"}, {"D1-2", "1"},     {"Lobby", ""},
                                                       {"", ""},       {"007cam", "007"}, {"cam 3 of 4", "3"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(pack_nvr::extractNumericPart(in), out) << in;
  }
}

}  // namespace
