// The SPC driver against the fake NVR and credential service: the login, the request envelope byte for byte, the
// full state query and its mapping, the NTP setter, login values that start empty, and answers it must survive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "encoding/json_writer.h"
#include "models/record_json.h"
#include "nvr_fixture.h"
#include "pack_nvr/capture_common.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/client.h"
#include "pack_nvr/spc/records.h"
#include "pack_nvr/xml_decode.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_spc.h"
#include "support/rtsp_server.h"
#include "support/stand_ins.h"

namespace {

using namespace std::chrono_literals;
using nvrtest::Notif;
using support::FakeSpc;

// The envelope as the NVR must receive it (login values escaped).
std::string envelopeOf(const std::string& command, const std::string& content) {
  // Compared byte for byte, so the leading line break and each tab count. The login values are
  // those of the fake credential service's standard answer, not the recorder login from the
  // settings, so this fits only tests that leave that answer alone.
  return "\n\t\t\t<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "\t\t\t<envelope>\n"
         "\t\t\t\t<header>\n"
         "\t\t\t\t\t<security>usernametoken</security>\n"
         "\t\t\t\t\t<username>spc-op</username>\n"
         "\t\t\t\t\t<password>Gen&amp;Pw&lt;1&gt;</password>\n"
         "\t\t\t\t\t<nc>nc-0001</nc>\n"
         "\t\t\t\t</header>\n"
         "\t\t\t\t<body>\n"
         "\t\t\t\t\t<command>" +
         command +
         "</command>\n"
         "\t\t\t\t\t" +
         content +
         "\n"
         "\t\t\t\t</body>\n"
         "\t\t\t</envelope>";
}

// Drops tabs and line ends but keeps spaces, which turns a fixture file into the form in which
// set_ntp returns it.
std::string flat(std::string s) {
  std::erase_if(s, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return s;
}

// Points the frame at the SPC fake instead of the Hikvision one. Commands go through the same
// entry point as in the program, so a test covers the login, the queries and the state reports
// together.
class SpcTest : public nvrtest::NvrTest {
 protected:
  void SetUp() override {
    // Comes first because it resets the configuration and stores the Hikvision settings, which the
    // lines below then replace.
    NvrTest::SetUp();
    pack_nvr::ResetSpcForTest();
    // The quote and the angle bracket in the password make the credential request show its JSON
    // escaping.
    UseNvr("spc", spc_.Address(), "nvr-admin", "p\"w<d");
    setting::Config().Set("monstats.nvr.login-url", spc_.LoginURL());
  }
  void TearDown() override {
    spc_.Stop();
    pack_nvr::ResetSpcForTest();
    NvrTest::TearDown();
  }

  // An empty text stands for a command without parameters, where the text is just the word itself.
  std::string Exec(const std::string& word, const std::string& text = "", bool pub = false) {
    return pack_nvr::GetNVR_Exec(word, text.empty() ? word : text, pub);
  }

  FakeSpc spc_;
};

TEST_F(SpcTest, GetNvrInfoThroughTheFrameSendsExactEnvelopesAndMaps) {
  // A standing clock lets the time stamp of the stored record be compared exactly further down.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 11, 0, 0));
  const std::string env = Exec("get_nvr_info", "", false);
  ASSERT_FALSE(env.empty()) << Log();

  const auto reqs = spc_.Requests();
  // One call to the credential service and six queries to the recorder.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].path, "/generate-pwd");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, "{\n\t\"username\": \"nvr-admin\",\n\t\"password\": \"p\\\"w\\u003cd\"\n}");
  const std::vector<std::string> order = {"get.network.ntp", "get.hdd.base",     "get.system.general",
                                          "get.system.info", "get.network.base", "get.channelmanagement.channeltype"};
  EXPECT_EQ(spc_.Commands(), order);
  // Starts at 1 because entry 0 is the credential call, so request i belongs to command i - 1.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_TRUE(reqs[i].accepted) << reqs[i].command;
    EXPECT_EQ(reqs[i].contentType, "application/xml");
    EXPECT_EQ(reqs[i].body, envelopeOf(order[i - 1], "<content></content>"));
  }

  const models::NVRData n = Nvr();
  EXPECT_EQ(n.StorageInfo.Capacity, 3726);
  EXPECT_EQ(n.StorageInfo.FreeSpace, 1200);
  EXPECT_EQ(n.StorageInfo.DiskStatus, "normal");
  EXPECT_EQ(n.StorageInfo.Overwrite, "overwrite");
  EXPECT_EQ(n.NetworkInfo.IPAddr, "192.168.9.30");
  EXPECT_EQ(n.NetworkInfo.Subnet, "255.255.255.0");
  EXPECT_EQ(n.NetworkInfo.DNSPrimary, "8.8.4.4");
  EXPECT_EQ(n.NetworkInfo.DNSSecondary, "9.9.9.9");
  EXPECT_EQ(n.DeviceInfo.Model, "SPC-N3108");
  EXPECT_EQ(n.DeviceInfo.Firmware, "V3.1.2.0");
  EXPECT_EQ(n.SystemTime.Datetime, "2024-05-06 10:20:30");
  EXPECT_EQ(n.SystemTime.Dateformat, "yyyy-mm-dd");
  EXPECT_EQ(n.SystemTime.Timezone, "GMT+07:00");
  EXPECT_TRUE(n.NtpConfig.Enable);
  EXPECT_EQ(n.NtpConfig.Server, "pool.ntp.org");
  EXPECT_EQ(n.NtpConfig.Port, "123");
  EXPECT_EQ(n.NtpConfig.Interval, "") << "left as it was";
  ASSERT_TRUE(n.CamInfo.has_value());
  ASSERT_EQ(n.CamInfo->size(), 2u);
  EXPECT_EQ((*n.CamInfo)[0].ChannelId, 1);
  EXPECT_EQ((*n.CamInfo)[0].Channel, "channel 1");
  EXPECT_EQ((*n.CamInfo)[0].Status, "Online");
  EXPECT_EQ((*n.CamInfo)[1].ChannelId, 2);
  EXPECT_EQ((*n.CamInfo)[1].Channel, "channel 2");
  EXPECT_EQ((*n.CamInfo)[1].Status, "Offline");
  EXPECT_EQ(n.CamInfoStatus, 0) << "left as it was";
  EXPECT_EQ(n.Dt, models::Time::At(support::LocalTime(2024, 5, 6, 11, 0, 0)));

  // The expected data is written from the stored record, so this checks that the answer and the
  // state model agree as well as the layout around them.
  encoding::JsonWriter w;
  models::WriteNVRData(w, n);
  EXPECT_EQ(env, R"({"cmd": "get_nvr_info", "error": false, "data": )" + w.str() + "}");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
  EXPECT_TRUE(CctvNotifs().empty());

  // The credential service's password and nc never reach the log.
  EXPECT_EQ(Log().find("Gen&Pw"), std::string::npos);
  EXPECT_EQ(Log().find("nc-0001"), std::string::npos);
}

TEST_F(SpcTest, ChannelQueryReturnsTheListItStores) {
  // Uses the driver without the frame, so the test has to log in itself before it can query.
  pack_nvr::SpcDriver d(
      pack_nvr::NvrSettings{spc_.Address(), "http://" + spc_.Address() + "/tdkcgi", "u", "p", spc_.LoginURL()});
  ASSERT_TRUE(d.spcLogin().ok());
  const pack_nvr::Result r = d.spcGetSystemInfoChannel();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body,
            R"([{"id":1,"channel":"channel 1","status":"Online"},{"id":2,"channel":"channel 2","status":"Offline"}])");

  // A channel element without children is a valid answer with no cameras, not an error.
  spc_.SetBody("get.channelmanagement.channeltype",
               "<envelope><body><error>0</error><content><channelmanagement><channeltype/></channelmanagement>"
               "</content></body></envelope>");
  const pack_nvr::Result none = d.spcGetSystemInfoChannel();
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.body, "null");
  // The first query stored two channels, so this shows that an empty list replaces the old one
  // instead of leaving it in place.
  EXPECT_FALSE(Nvr().CamInfo.has_value());
}

TEST_F(SpcTest, CredentialAnswerWithoutNcFailsEveryQuery) {
  spc_.SetCredentialAnswer(R"({"username": "spc-op", "password": "Gen&Pw<1>"})");
  EXPECT_EQ(Exec("get_nvr_info"), "");
  // The envelope needs user name, password and nc, so with one of them absent the queries fail
  // before anything is sent.
  EXPECT_TRUE(spc_.Commands().empty()) << "no envelope without all login values";
  EXPECT_NE(Log().find("error: Error get ntp config:"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Error get data"), std::string::npos) << Log();
  // The text is empty here because the credential service did answer; the lost connection text
  // belongs to a login that fails outright.
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
}

TEST_F(SpcTest, LoginValuesStartEmptyAtEveryLogin) {
  // This login has to succeed, since it leaves behind the nc that the second one must not pick up.
  ASSERT_FALSE(Exec("get_ntp").empty()) << Log();
  // A later answer lacking nc must not reuse the nc of the earlier one.
  spc_.SetCredentialAnswer(R"({"username": "spc-op", "password": "Gen&Pw<1>"})");
  // Without this the command of the first run would still be listed and the check for no commands
  // would fail.
  spc_.ClearRequests();
  EXPECT_EQ(Exec("get_ntp"), "");
  EXPECT_TRUE(spc_.Commands().empty());
  EXPECT_EQ(pack_nvr::SpcLoginValuesForTest().nc, "");
}

TEST_F(SpcTest, FailingCredentialServiceIsALostConnection) {
  // An empty body selects the garbage mode of the fake; the other entries are valid JSON of the
  // wrong shape.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", ""},
      {"wrong type", R"({"username": "spc-op", "password": 12, "nc": "n"})"},
      {"a list", R"(["spc-op"])"},
  };
  for (const auto& [name, body] : cases) {
    if (body.empty()) {
      spc_.SetCredentialMode(FakeSpc::Mode::Garbage);
    } else {
      spc_.SetCredentialMode(FakeSpc::Mode::Fixture);
      spc_.SetCredentialAnswer(body);
    }
    // Each case expects exactly one report, so those of the case before have to go.
    ClearNotifs();
    EXPECT_EQ(Exec("get_nvr_info"), "") << name;
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}})) << name;
  }
  EXPECT_NE(Log().find("Error login to NVR"), std::string::npos);
  // Covers all the cases above: none of them got as far as a query.
  EXPECT_TRUE(spc_.Commands().empty());

  // A port on this machine where no service is expected, so the connection itself fails rather
  // than the answer.
  setting::Config().Set("monstats.nvr.login-url", std::string("http://127.0.0.1:1"));
  ClearNotifs();
  EXPECT_EQ(Exec("get_nvr_info"), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}}));
}

TEST_F(SpcTest, SetNtpSendsTheCommandValuesAndAnswersWithTheGeneralQuery) {
  const std::string env = Exec("set_ntp", "set_ntp#true#10.0.0.1#123#60", false);
  // The data is the recorder's answer to the last query in the list below, without its tabs and
  // line ends.
  EXPECT_EQ(env, R"({"cmd": "set_ntp", "error": false, "data": )" + flat(FakeSpc::Fixture("general.xml")) + "}");
  EXPECT_EQ(spc_.Commands(),
            (std::vector<std::string>{"set.network.ntp", "get.network.ntp", "get.network.ntp", "get.system.general"}));
  const auto reqs = spc_.Requests();
  // Guards the index that follows: entry 0 is the credential call and entry 1 the setter.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, envelopeOf("set.network.ntp",
                                     "<content>\n"
                                     "\t\t\t\t\t\t<network>\n"
                                     "\t\t\t\t\t\t\t<ntp>\n"
                                     "\t\t\t\t\t\t\t\t<enable>true</enable>\n"
                                     "\t\t\t\t\t\t\t\t<server>10.0.0.1</server>\n"
                                     "\t\t\t\t\t\t\t\t<port>123</port>\n"
                                     "\t\t\t\t\t\t\t\t<updatetime>60</updatetime>\n"
                                     "\t\t\t\t\t\t\t</ntp>\n"
                                     "\t\t\t\t\t\t</network>\n"
                                     "\t\t\t\t\t</content>"));
  ASSERT_EQ(publisher_->Sent().size(), 1u) << "set_ntp always publishes";

  // A server text that tries to add an element stays one text.
  spc_.ClearRequests();
  // The markup holds no #, so it stays inside the server field when the command text is split.
  ASSERT_FALSE(Exec("set_ntp", "set_ntp#true#10.0.0.1</server><port>1</port><server>x#123#60").empty());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(spc_.Requests()[1].body.c_str()));
  const pugi::xml_node ntp = doc.child("envelope").child("body").child("content").child("network").child("ntp");
  EXPECT_STREQ(ntp.child("server").text().get(), "10.0.0.1</server><port>1</port><server>x");
  // The lookup returns the first port element. Had the markup been taken as elements, that would
  // be the added one with the value 1.
  EXPECT_STREQ(ntp.child("port").text().get(), "123");
}

TEST_F(SpcTest, BadXmlFailsTheQueryItBelongsTo) {
  struct Case {
    const char* command;
    std::string body;
    const char* label;
  };
  // Names the file that restores each command's good answer once its case is done.
  const std::map<std::string, std::string> kFixtureOf = {
      {"get.hdd.base", "hdd.xml"},           {"get.network.base", "network.xml"},   {"get.network.ntp", "ntp.xml"},
      {"get.system.general", "general.xml"}, {"get.system.info", "systeminfo.xml"},
  };
  const std::string hdd = FakeSpc::Fixture("hdd.xml");
  const std::string net = FakeSpc::Fixture("network.xml");
  // The searched text has to be in the fixture: if it is not, the position is past the end and the
  // replace throws, which ends the test.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each entry spoils one answer: a word as a number, a word as a boolean, a letter O in a port, a
  // text as the error code, a wrong root element and an empty body.
  const Case cases[] = {
      {"get.hdd.base", replace(hdd, "<total>3726</total>", "<total>lots</total>"), "error: Error get storage info:"},
      {"get.hdd.base", replace(hdd, "<sleep>false</sleep>", "<sleep>maybe</sleep>"), "error: Error get storage info:"},
      {"get.network.base", replace(net, "<httpport>80</httpport>", "<httpport>8O</httpport>"),
       "error: Error get network info:"},
      {"get.network.ntp", "<envelope><body><error>x</error></body></envelope>", "error: Error get ntp config:"},
      {"get.system.general", "<wrongroot/>", "error: Error get system time:"},
      {"get.system.info", "", "error: Error get device info:"},
  };
  for (const Case& c : cases) {
    spc_.SetBody(c.command, c.body);
    ClearNotifs();
    EXPECT_EQ(Exec("get_nvr_info"), "") << c.command;
    EXPECT_NE(Log().find(c.label), std::string::npos) << c.label;
    // The login worked, so the failed query is reported as state 0 without a text.
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
    // Puts the good answer back, so the next case has just one bad answer and its label points at
    // the right query.
    spc_.UseFixture(c.command, kFixtureOf.at(c.command));
  }
  // Empty integer and boolean elements read as 0 and false.
  spc_.SetBody("get.hdd.base",
               replace(replace(hdd, "<total>3726</total>", "<total></total>"), "<sleep>false</sleep>", "<sleep/>"));
  ASSERT_FALSE(Exec("get_storage_info").empty()) << Log();
  EXPECT_EQ(Nvr().StorageInfo.Capacity, 0);

  // Here the reply itself is broken, not just a value inside the XML, and the whole state query
  // fails as well.
  spc_.SetMode("get.network.base", FakeSpc::Mode::Garbage);
  EXPECT_EQ(Exec("get_nvr_info"), "");
}

TEST_F(SpcTest, DeviceInfoKeepsWhatWasReadBeforeABadReleaseDate) {
  const std::string info = FakeSpc::Fixture("systeminfo.xml");
  std::string bad = info;
  // 25 is the length of the time text: 10 for the date, 1 for the T, 8 for the time and 6 for the
  // zone.
  bad.replace(bad.find("2023-11-02T08:30:00+07:00"), 25, "02/11/2023");
  spc_.SetBody("get.system.info", bad);
  // The command still succeeds: a bad date stops the reading but keeps the fields found up to
  // there.
  ASSERT_FALSE(Exec("get_device_info").empty()) << Log();
  EXPECT_EQ(Nvr().DeviceInfo.Model, "SPC-N3108");
  EXPECT_EQ(Nvr().DeviceInfo.Firmware, "V3.1.2.0") << "the version comes before the date";

  // The date before the version: the version is not read.
  std::string early = info;
  // 27 characters cover the whole version element: 9 for the opening tag, 8 for the value and 10
  // for the closing tag.
  early.replace(early.find("<version>V3.1.2.0</version>"), 27, "");
  // A count of 0 makes this an insertion in front of the model element, so nothing is overwritten.
  early.replace(early.find("<model>"), 0, "<version>V9</version>");
  early.replace(early.find("2023-11-02T08:30:00+07:00"), 25, "not a time");
  spc_.SetBody("get.system.info", early);
  ASSERT_FALSE(Exec("get_device_info").empty()) << Log();
  EXPECT_EQ(Nvr().DeviceInfo.Model, "SPC-N3108");
  EXPECT_EQ(Nvr().DeviceInfo.Firmware, "");

  // An answer that is no envelope at all fails the query.
  spc_.SetBody("get.system.info", "<html>busy</html>");
  EXPECT_EQ(Exec("get_device_info"), "");
}

TEST_F(SpcTest, WordsThisFamilyDoesNotKnowAnswerEmptyData) {
  // These words give a successful answer with an empty object, not the empty string that marks a
  // failure.
  for (const char* word : {"set_system_time", "get_content_search", "get_date_distribution"}) {
    EXPECT_EQ(Exec(word), std::string(R"({"cmd": ")") + word + R"(", "error": false, "data": {}})");
  }
}

TEST_F(SpcTest, HangingNvrReleasesTheCommandAtTheTimeOut) {
  pack_nvr::NvrRequestLimits l = pack_nvr::GetNvrRequestLimits();
  // Only the overall limit is shortened; the base TearDown restores the saved limits afterwards.
  l.overallTimeout = std::chrono::milliseconds(500);
  pack_nvr::SetNvrRequestLimits(l);
  // The NTP query comes before this one and is answered, so the error has to name the storage
  // query.
  spc_.SetMode("get.hdd.base", FakeSpc::Mode::Hang);
  EXPECT_EQ(Exec("get_nvr_info"), "");
  EXPECT_NE(Log().find("error: Error get storage info:"), std::string::npos) << Log();
  // Lets the fake finish the request it still holds before it is stopped.
  spc_.ReleaseHung();
}

// A recording of four cameras takes half a minute per camera, one after the other. The driver's lock covers the
// login and the channel query only, so a poll runs to its end while each camera is being recorded.
TEST_F(SpcTest, PollCompletesWhileAFourChannelRecordingRuns) {
  std::string channels = "<envelope><body><error>0</error><content><channelmanagement><channeltype>";
  // A filled type element marks a camera as online, so all four are there to be recorded.
  for (int id = 1; id <= 4; ++id) {
    channels += fmt::format("<channel><id>{}</id><type>IPC</type></channel>", id);
  }
  spc_.SetBody("get.channelmanagement.channeltype", channels +
                                                        "</channeltype></channelmanagement></content></body>"
                                                        "</envelope>");
  support::FakeBackend backend;
  backend.SetDefault(support::FakeReply::Json(
      R"({"success":true,"cmd":"get_record","data":{"path":"uploads/v.mp4","full_path":"https://b/uploads/v.mp4"}})"));
  setting::Config().Set("monstats.api.url", backend.BaseUrl());
  setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
  support::StandIns programs;
  support::StandInScript ffmpeg;
  ffmpeg.write_last_arg = "clip";  // the segment: any bytes will do
  programs.Add("ffmpeg", ffmpeg);

  // The captures read a live stream (their recorder is this test server) and hand it to the ffmpeg stand-in.
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  const std::string live = rtsp.Url("/h264");

  // Each camera's capture waits here until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int capturing = 0;  // guarded by mu
  int released = 0;   // guarded by mu
  // Runs on the recording's thread and takes the next number. Capture 2, for example, waits until
  // released is 2 or more; the wait gives up the mutex meanwhile, so the test can change the
  // counter. The two minutes are only a limit for a test that goes wrong.
  pack_nvr::SetCaptureTargetFunction([&](const std::string&) {
    std::unique_lock lock(mu);
    const int me = ++capturing;
    cv.notify_all();
    cv.wait_for(lock, 120s, [&] { return released >= me; });
    return live;
  });
  // Called before an assertion that is about to fail. Leaving the test destroys the future of the
  // recording, which blocks until the recording ends, so the captures must not be left waiting.
  const auto releaseAll = [&] {
    {
      std::lock_guard lock(mu);
      // Any number from 4 up frees all the captures, those still to come included.
      released = 100;
    }
    cv.notify_all();
  };
  // Declared after the mutex, the condition variable and the counters, so the task has ended
  // before they are destroyed.
  auto recording = std::async(
      std::launch::async, [&] { return Exec("get_record", "get_record#12#2024-05-06 10:00:00#2024-05-06 10:00:30"); });
  for (int ch = 1; ch <= 4; ++ch) {
    SCOPED_TRACE(ch);
    bool started = false;
    {
      std::unique_lock lock(mu);
      // Once the count reaches ch, that capture is held and stays held until its number is
      // released below.
      started = cv.wait_for(lock, 30s, [&] { return capturing >= ch; });
    }
    if (!started) {
      releaseAll();
    }
    ASSERT_TRUE(started) << "no capture: " << Log();
    auto poll = std::async(std::launch::async, [&] { return pack_nvr::GetNVR_Exec("get_nvr_info", "", false); });
    // Much shorter than the two minutes a capture can be held, so a poll that has to wait for the
    // recording shows up as not ready.
    const auto polled = poll.wait_for(30s);
    if (polled != std::future_status::ready) {
      releaseAll();
    }
    ASSERT_EQ(polled, std::future_status::ready) << "the poll waited for the recording";
    EXPECT_NE(poll.get(), "") << Log();
    {
      std::lock_guard lock(mu);
      // Frees just this camera; the next one takes a higher number and waits again, so each poll
      // meets a running capture.
      released = ch;
    }
    cv.notify_all();
  }
  const std::string env = recording.get();
  // The function refers to local variables of this test, so it has to be removed before they go
  // out of scope.
  pack_nvr::SetCaptureTargets(nullptr);
  ASSERT_NE(env, "") << Log();
  const nlohmann::json data = nlohmann::json::parse(env)["data"];
  ASSERT_EQ(data.size(), 4u);
  // The last entry belongs to channel 4, so the clips are listed in channel order up to the end.
  EXPECT_EQ(data[3]["name"], "CH4");
  EXPECT_EQ(programs.Calls("ffmpeg").size(), 4u);
}

TEST(SpcRfc3339, AcceptsOnlyFullTimes) {
  // The refused texts have, in turn, a space instead of the T, no zone, month 13, nothing at all,
  // a zone without its colon, and a point without digits after it.
  const std::pair<const char*, bool> cases[] = {
      {"2023-11-02T08:30:00Z", true},
      {"2023-11-02T08:30:00.123+07:00", true},
      {"2023-11-02T08:30:00-05:30", true},
      {"2023-11-02 08:30:00Z", false},
      {"2023-11-02T08:30:00", false},
      {"2023-13-02T08:30:00Z", false},
      {"", false},
      {"2023-11-02T08:30:00+0700", false},
      {"2023-11-02T08:30:00.Z", false},
  };
  for (const auto& [in, ok] : cases) {
    EXPECT_EQ(pack_nvr::IsRFC3339(in), ok) << in;
  }
}

}  // namespace
