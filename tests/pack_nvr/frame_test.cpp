// The driver frame: the family table, the envelope of each family, the executor's state notifications, publish
// flags and the disk rule, run against the fake Hikvision NVR.
#include <gtest/gtest.h>

#include "nvr_fixture.h"

namespace {

using nvrtest::Notif;
using nvrtest::NvrTest;
using support::FakeHikvision;

// The lookup is exact: a different case or a trailing blank finds nothing, and the result is then
// a null pointer that callers must check.
TEST(FamilyTable, NamesTheFourFamiliesExactly) {
  struct Case {
    const char* tipe;
    bool known;
    const char* baseUrl;  // for Ip 10.0.0.5
  };
  const Case cases[] = {
      {"hikvision", true, "http://10.0.0.5/ISAPI"},
      {"gsb", true, "http://10.0.0.5/ISAPI"},
      {"huawei", true, "https://10.0.0.5/API"},
      {"spc", true, "http://10.0.0.5/tdkcgi"},
      {"Hikvision", false, ""},
      {"HUAWEI", false, ""},
      {"", false, ""},
      {"hikvision ", false, ""},
  };
  for (const Case& c : cases) {
    const pack_nvr::Family* f = pack_nvr::FindFamily(c.tipe);
    // Fatal on a mismatch, so the loop does not go on with a pointer that contradicts the table.
    ASSERT_EQ(f != nullptr, c.known) << c.tipe;
    if (f != nullptr) {
      // The scheme carries its "://" and the path its leading slash, so the address goes in
      // between with nothing added.
      EXPECT_EQ(std::string(f->scheme) + "10.0.0.5" + std::string(f->apiPath), c.baseUrl);
    }
  }
  // Both names share one factory, so a change to the hikvision driver also changes gsb.
  EXPECT_EQ(pack_nvr::FindFamily("gsb")->factory, pack_nvr::FindFamily("hikvision")->factory);
}

TEST(Envelope, EachFamilyHasItsOwnBytes) {
  struct Case {
    const char* tipe;
    std::string data;
    const char* want;
  };
  // Spacing and member order are part of the contract. hikvision and gsb have a blank before the
  // closing brace; huawei puts error before data, with a blank before its colon; spc has neither.
  // Empty data becomes {}, and other data is pasted in without quoting, so an XML answer makes the
  // envelope something other than JSON.
  const Case cases[] = {
      {"hikvision", R"({"a":1})", R"({"cmd": "get_ntp", "data": {"a":1}, "error": false })"},
      {"gsb", "", R"({"cmd": "get_ntp", "data": {}, "error": false })"},
      {"huawei", R"({"a":1})", R"({"cmd": "get_ntp", "error" : false, "data": {"a":1}})"},
      {"spc", "[]", R"({"cmd": "get_ntp", "error": false, "data": []})"},
      // Raw XML and indented JSON lose every tab, line feed and carriage return.
      {"hikvision", "<Time>\r\n\t<a>1</a>\n</Time>",
       R"({"cmd": "get_ntp", "data": <Time><a>1</a></Time>, "error": false })"},
      {"spc", "[\n    {\n        \"no\": 1\n    }\n]",
       R"({"cmd": "get_ntp", "error": false, "data": [    {        "no": 1    }]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_nvr::BuildEnvelope(*pack_nvr::FindFamily(c.tipe), "get_ntp", c.data), c.want) << c.tipe;
  }
}

// Any word reaches the envelope (an unknown one is answered with {} as data): it stays the "cmd" text and can add
// nothing to the reply.
TEST(Envelope, WordIsTextOfCmdWhateverItHolds) {
  struct Case {
    // A std::string with explicit length, because one word holds a NUL: n, NUL, 0x01, u and l are
    // five bytes.
    std::string word;
    const char* want;
  };
  const Case cases[] = {
      {"x\", \"error\": true, \"y\": \"", R"({"cmd": "x\", \"error\": true, \"y\": \"", "data": {}, "error": false })"},
      {"a\\", R"({"cmd": "a\\", "data": {}, "error": false })"},
      {std::string("n\0\x01ul", 5), R"({"cmd": "n\u0000\u0001ul", "data": {}, "error": false })"},
      {"tab\there\r\n", R"({"cmd": "tabhere", "data": {}, "error": false })"},
      {"<b>&\xC2\xB0", "{\"cmd\": \"<b>&\xC2\xB0\", \"data\": {}, \"error\": false }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_nvr::BuildEnvelope(*pack_nvr::FindFamily("hikvision"), c.word, ""), c.want) << c.word;
  }
}

TEST_F(NvrTest, UnknownFamilyPrintsAndDoesNothing) {
  UseNvr("Hikvision", nvr_.Address(), "admin", "s3cret!");
  // Set to true beforehand, because a failed login clears this flag; staying true shows that the
  // failure path was not taken.
  models::State().With([](models::Shared& s) { s.My_HeadStatus.ReadNvrRunning = true; });
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_nvr_info", "", true), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown NVR Type\n");
  EXPECT_TRUE(nvr_.Requests().empty());
  EXPECT_TRUE(Notifs().empty());
  EXPECT_TRUE(publisher_->Sent().empty());
  EXPECT_TRUE(ReadNvrRunning()) << "an unknown family is no failure";
}

TEST_F(NvrTest, GsbIsServedByTheHikvisionDriverAndSetsBaseURL) {
  UseNvr("gsb", nvr_.Address(), "admin", "s3cret!");
  const std::string env = pack_nvr::GetNVR_Exec("get_system_time", "get_system_time", false);
  // The XML answer of the device stands directly after "data", as the hikvision envelope does it.
  EXPECT_EQ(env.rfind(R"({"cmd": "get_system_time", "data": <?xml)", 0), 0u) << env;
  // The address is composed from the family's scheme and path and stored in the shared record
  // while the command runs.
  EXPECT_EQ(models::State().Snapshot().My_NVRSetData.BaseURL, "http://" + nvr_.Address() + "/ISAPI");
  EXPECT_EQ(nvr_.CountAuthorized("/System/time"), 1u);
}

TEST_F(NvrTest, SuccessReportsStateOneAndPublishesTheEnvelope) {
  const std::string env = pack_nvr::GetNVR_Exec("get_device_info", "get_device_info", true);
  std::string raw = FakeHikvision::Fixture("deviceInfo.xml");
  // The envelope drops line feeds, so the fixture text must lose them before the comparison.
  std::erase(raw, '\n');
  EXPECT_EQ(env, R"({"cmd": "get_device_info", "data": )" + raw + R"(, "error": false })");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
  const auto sent = publisher_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "quorvex/site/msg");
  // What is published is the very text the call returns, sent with QoS 0.
  EXPECT_EQ(sent[0].payload, env);
  EXPECT_EQ(sent[0].qos, 0);
}

TEST_F(NvrTest, PublishFlagFollowsTheCommandTable) {
  struct Case {
    const char* word;
    bool callerFlag;
    bool published;
  };
  // get_ntp is published even when the caller's flag is false. The other words here follow the
  // flag, the unknown word included.
  const Case cases[] = {
      {"get_device_info", false, false},  {"get_device_info", true, true}, {"get_ntp", false, true},
      {"get_storage_info", false, false}, {"no_such_word", true, true},    {"no_such_word", false, false},
  };
  for (const Case& c : cases) {
    // The publisher keeps the messages of earlier cases, so each case is judged by the difference.
    const size_t before = publisher_->Sent().size();
    EXPECT_NE(pack_nvr::GetNVR_Exec(c.word, c.word, c.callerFlag), "") << c.word;
    EXPECT_EQ(publisher_->Sent().size() - before, c.published ? 1u : 0u) << c.word << " " << c.callerFlag;
  }
}

TEST_F(NvrTest, UnknownWordOnReachableNvrAnswersEmptyData) {
  testing::internal::CaptureStdout();
  const std::string env = pack_nvr::GetNVR_Exec("do_magic", "do_magic#1", false);
  const std::string out = testing::internal::GetCapturedStdout();
  // An unknown word counts as a success as long as the NVR answers: state 1 is reported and the
  // data is {}. Only the printed line tells that nothing was run.
  EXPECT_EQ(env, R"({"cmd": "do_magic", "data": {}, "error": false })");
  EXPECT_NE(out.find("Command not found\n"), std::string::npos);
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
}

TEST_F(NvrTest, LoginFailureReportsLostConnectionAndPublishesNothing) {
  nvr_.SetPassword("another");
  // Starts as true so that the change to false after the failed login can be seen.
  models::State().With([](models::Shared& s) { s.My_HeadStatus.ReadNvrRunning = true; });
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_ntp", "get_ntp", true), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}}));
  EXPECT_TRUE(publisher_->Sent().empty());
  EXPECT_FALSE(ReadNvrRunning());
  const std::string log = Log();
  EXPECT_NE(log.find("NVR Lost Connection<br> \"error_code\": 401, \"error_message\": Unauthorized"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Error GetNVR_Exec:  NVR Lost Connection<br>"), std::string::npos);
  // The log carries the error code and message, but the configured password must not appear in it.
  EXPECT_EQ(log.find("s3cret!"), std::string::npos);
  // One login per command: the user check (and its one retry on 401), nothing after it.
  EXPECT_LE(nvr_.FailedAuthAttempts(), 2u);
  // Every request went to the login check, so get_ntp itself was not attempted after the refusal.
  for (const auto& r : nvr_.Requests()) {
    EXPECT_EQ(r.target, "/ISAPI/Security/userCheck?format=json");
  }
}

TEST_F(NvrTest, OperationFailureReportsStateZeroAndLogsTheError) {
  // The login still succeeds and only the answer to the query is unusable. That is why the
  // notification has no text here, whereas a failed login says "NVR Lost Connection<br>".
  nvr_.SetMode("/System/deviceInfo", FakeHikvision::Mode::WrongRoot);
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_device_info", "get_device_info", true), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
  EXPECT_TRUE(publisher_->Sent().empty());
  EXPECT_NE(Log().find("expected element type <DeviceInfo> but have <WrongRoot>"), std::string::npos) << Log();
}

TEST_F(NvrTest, UnreadableCaptureTimeFailsBeforeTheOperation) {
  // Month 13, day 45 and hour 99 cannot be read as a time. The command returns an empty string and
  // reports state 0 without a text, like any failed operation.
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-13-45 99:00:00#2024-05-06 10:05:00", true), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
  EXPECT_TRUE(publisher_->Sent().empty());
}

TEST_F(NvrTest, DiskRuleFollowsEverySuccessWhileTheFlagIsSet) {
  nvr_.UseFixture("/ContentMgmt/Storage/hdd/capabilities", "hdd_error.xml");
  EXPECT_NE(pack_nvr::GetNVR_Exec("get_storage_info", "get_storage_info", false), "");
  EXPECT_TRUE(pack_nvr::GlobalNVRHDD());
  // Order matters: the command reports its own success first, and the disk fault follows as a
  // second notification that leaves the state at 0.
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}, {"nvr", 0, "NVR Hdd Error<br>"}}));
  ClearNotifs();
  // This command does not read the disks. The fault is reported again because the flag from the
  // last storage reading is still set.
  EXPECT_NE(pack_nvr::GetNVR_Exec("get_system_time", "get_system_time", false), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}, {"nvr", 0, "NVR Hdd Error<br>"}}));
  EXPECT_NE(Log().find("NVR Hdd Error<br>"), std::string::npos);

  // "OK" is not "ok".
  std::string upper = FakeHikvision::Fixture("hdd.xml");
  // Ten characters are replaced: the eight of "<status>" and the two of "ok".
  upper.replace(upper.find("<status>ok"), 10, "<status>OK");
  nvr_.SetBody("/ContentMgmt/Storage/hdd/capabilities", upper);
  EXPECT_NE(pack_nvr::GetNVR_Exec("get_storage_info", "get_storage_info", false), "");
  EXPECT_TRUE(pack_nvr::GlobalNVRHDD());

  nvr_.UseFixture("/ContentMgmt/Storage/hdd/capabilities", "hdd.xml");
  ClearNotifs();
  EXPECT_NE(pack_nvr::GetNVR_Exec("get_storage_info", "get_storage_info", false), "");
  // A reading with a healthy disk clears the flag, and only the success notification remains.
  EXPECT_FALSE(pack_nvr::GlobalNVRHDD());
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
}

}  // namespace
