// The Hikvision driver against the fake NVR: get_nvr_info and its mapping into the status record, the partial
// update when a query fails, the NTP and time setters' bodies, and answers the driver must survive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "encoding/json_writer.h"
#include "models/record_json.h"
#include "nvr_fixture.h"
#include "pack_nvr/seams.h"
#include "support/fake_clock.h"

namespace {

using nvrtest::Notif;
using nvrtest::NvrTest;
using support::FakeHikvision;

// The login check comes first, then one query per part of the record. The order decides what a
// failure leaves behind: parts queried after the failing one keep their old values, as
// FailedNtpQueryLeavesTheLaterFieldsAlone relies on.
const std::vector<std::string> kInfoOrder = {
    "/ISAPI/Security/userCheck?format=json",
    "/ISAPI/System/deviceInfo",
    "/ISAPI/System/time",
    "/ISAPI/System/time/ntpServers",
    "/ISAPI/ContentMgmt/Storage/hdd/capabilities",
    "/ISAPI/System/Network/interfaces",
    "/ISAPI/AUXInfo/attributes/Channels",
};

// The fake also keeps requests that were not authorized; they are left out, so the result lists
// only what was actually served.
std::vector<std::string> authorizedTargets(const FakeHikvision& nvr) {
  std::vector<std::string> out;
  for (const auto& r : nvr.Requests()) {
    if (r.authorized) {
      out.push_back(r.target);
    }
  }
  return out;
}

TEST_F(NvrTest, GetNvrInfoFillsTheRecordAsTheMappingSays) {
  // The program's clock is fixed at 11:00:00 while the NVR's own time is 10:20:30, so the check of
  // Dt below shows that the stamp comes from the program and not from the device.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 11, 0, 0));
  const std::string env = pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
  ASSERT_FALSE(env.empty()) << Log();

  EXPECT_EQ(authorizedTargets(nvr_), kInfoOrder);
  const models::NVRData n = Nvr();
  EXPECT_EQ(n.DeviceInfo.Model, "DS-7608NI-K2");
  EXPECT_EQ(n.DeviceInfo.Firmware, "V4.22.005");
  EXPECT_EQ(n.StorageInfo.Capacity, 1907697);
  EXPECT_EQ(n.StorageInfo.FreeSpace, 512000);
  EXPECT_EQ(n.StorageInfo.DiskStatus, "ok");
  EXPECT_EQ(n.StorageInfo.Overwrite, "RW");
  EXPECT_EQ(n.NetworkInfo.IPAddr, "192.168.1.64");
  EXPECT_EQ(n.NetworkInfo.Subnet, "255.255.255.0");
  EXPECT_EQ(n.NetworkInfo.DNSPrimary, "8.8.8.8");
  EXPECT_EQ(n.NetworkInfo.DNSSecondary, "8.8.4.4");
  EXPECT_EQ(n.SystemTime.Datetime, "2024-05-06 10:20:30");
  EXPECT_EQ(n.SystemTime.Dateformat, "yyyy-MM-dd");
  EXPECT_EQ(n.SystemTime.Timezone, "CST-7:00:00");
  EXPECT_TRUE(n.NtpConfig.Enable);
  EXPECT_EQ(n.NtpConfig.Server, "pool.ntp.org");
  EXPECT_EQ(n.NtpConfig.Port, "123");
  EXPECT_EQ(n.NtpConfig.Interval, "60");
  // CamInfo is optional, so it must be known to hold a list before it is dereferenced; the size
  // check likewise guards the two indexed reads.
  ASSERT_TRUE(n.CamInfo.has_value());
  ASSERT_EQ(n.CamInfo->size(), 2u);
  EXPECT_EQ((*n.CamInfo)[0].ChannelId, 1);
  EXPECT_EQ((*n.CamInfo)[0].Channel, "1");
  EXPECT_EQ((*n.CamInfo)[0].Status, "Offline");
  EXPECT_EQ((*n.CamInfo)[1].ChannelId, 2);
  EXPECT_EQ((*n.CamInfo)[1].Status, "Online");
  // One of the two cameras is offline and the status is still 1: a single offline channel is no
  // camera fault here. An empty list is one, see EmptyChannelListReportsCameraFaultTwice.
  EXPECT_EQ(n.CamInfoStatus, 1);
  EXPECT_EQ(n.Dt, models::Time::At(support::LocalTime(2024, 5, 6, 11, 0, 0)));

  encoding::JsonWriter w;
  // The expected data is written from the stored record, so this checks that reply and record
  // agree, not how single fields are formatted.
  models::WriteNVRData(w, n);
  EXPECT_EQ(env, R"({"cmd": "get_nvr_info", "data": )" + w.str() + R"(, "error": false })");
  // The camera state is reported twice in one get_nvr_info, so two equal entries are expected.
  EXPECT_EQ(CctvNotifs(), (std::vector<Notif>{{"cctv", 1, ""}, {"cctv", 1, ""}}));
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 1, ""}}));
  EXPECT_TRUE(publisher_->Sent().empty()) << "the poll's flag is off";
}

TEST_F(NvrTest, FailedNtpQueryLeavesTheLaterFieldsAlone) {
  // Old values are planted in the parts that are queried after NTP, plus the NTP server, so an
  // overwrite or a reset would show.
  models::State().With([](models::Shared& s) {
    auto& n = s.My_RespAllData.Data.NVRData;
    n.StorageInfo.DiskStatus = "old";
    n.NetworkInfo.IPAddr = "old";
    n.CamInfoStatus = 7;
    n.NtpConfig.Server = "old";
  });
  nvr_.SetMode("/System/time/ntpServers", FakeHikvision::Mode::Garbage);
  // The caller asks for publishing, yet a failed command has no envelope to send and returns an
  // empty string.
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_nvr_info", "", true), "");
  const models::NVRData n = Nvr();
  EXPECT_EQ(n.DeviceInfo.Model, "DS-7608NI-K2");
  // Device and time were read before the failing query, so their new values stay in the record;
  // nothing is rolled back.
  EXPECT_EQ(n.SystemTime.Datetime, "2024-05-06 10:20:30");
  EXPECT_EQ(n.NtpConfig.Server, "old");
  EXPECT_EQ(n.StorageInfo.DiskStatus, "old");
  EXPECT_EQ(n.NetworkInfo.IPAddr, "old");
  EXPECT_EQ(n.CamInfoStatus, 7);
  // Dt is still zero: a run that stops halfway does not stamp the record.
  EXPECT_TRUE(n.Dt.IsZero());
  // The first failed query ends the command, so the disk query was not even sent.
  EXPECT_EQ(nvr_.CountAuthorized("/ContentMgmt/Storage/hdd/capabilities"), 0u);
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
  EXPECT_NE(Log().find("error: Error hkGetSystemConfigNTP"), std::string::npos);
  EXPECT_TRUE(publisher_->Sent().empty());
}

TEST_F(NvrTest, EmptyChannelListReportsCameraFaultTwice) {
  nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels_empty.xml");
  // A channel from an earlier reading is planted to show that an empty answer removes the list and
  // does not keep the old one.
  models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.NVRData.CamInfo = std::vector<models::ChannelResult>{{1, "1", "Online"}};
  });
  ASSERT_NE(pack_nvr::GetNVR_Exec("get_nvr_info", "", false), "");
  EXPECT_FALSE(Nvr().CamInfo.has_value());
  EXPECT_EQ(Nvr().CamInfoStatus, 0);
  EXPECT_EQ(CctvNotifs(), (std::vector<Notif>{{"cctv", 0, "NVR CCTV Error<br>"}, {"cctv", 0, "NVR CCTV Error<br>"}}));
}

TEST_F(NvrTest, SetNtpSendsTheFixedDocumentAndAnswersWithTheStateReadBack) {
  // The fields after the word are enable, server, port and interval. The given port 999 and
  // interval 5 are not used: the document below carries 123 and 60.
  const std::string env = pack_nvr::GetNVR_Exec("set_ntp", "set_ntp#true#10.0.0.1#999#5", false);
  std::string put;
  for (const auto& r : nvr_.Requests()) {
    // Only the authorized PUT is taken, because a refused attempt with the same method may be
    // recorded as well.
    if (r.method == "PUT" && r.authorized) {
      put = r.body;
      EXPECT_EQ(r.target, "/ISAPI/System/time/ntpServers");
      // The body is XML, but the content type sent with it is application/json.
      EXPECT_EQ(r.contentType, "application/json");
    }
  }
  // Compared byte by byte, so indentation, attribute order and the missing newline at the end all
  // count.
  EXPECT_EQ(put,
            "<NTPServerList version=\"1.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n"
            "    <NTPServer version=\"1.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n"
            "        <id>1</id>\n"
            "        <addressingFormatType>hostname</addressingFormatType>\n"
            "        <hostName>10.0.0.1</hostName>\n"
            "        <portNo>123</portNo>\n"
            "        <synchronizeInterval>60</synchronizeInterval>\n"
            "    </NTPServer>\n"
            "</NTPServerList>");
  // The data uses the JSON field names of the record, not the XML that was sent, and shows the new
  // server.
  EXPECT_EQ(
      env,
      R"({"cmd": "set_ntp", "data": {"enable":true,"server":"10.0.0.1","port":"123","interval":"60"}, "error": false })");
  ASSERT_EQ(publisher_->Sent().size(), 1u) << "set_ntp always publishes";
}

TEST_F(NvrTest, OperatorTextCannotChangeTheSetterDocuments) {
  // The value closes its own element and adds two more, and ends in characters that XML must
  // escape. It contains no '#', so it arrives as a single field.
  const std::string host = R"(a</hostName><portNo>1</portNo><hostName>b&"')";
  ASSERT_NE(pack_nvr::GetNVR_Exec("set_ntp", "set_ntp#true#" + host, false), "");
  EXPECT_EQ(Nvr().NtpConfig.Server, host) << "read back as the same text";
  std::string put;
  for (const auto& r : nvr_.Requests()) {
    if (r.method == "PUT" && r.authorized) {
      put = r.body;
    }
  }
  pugi::xml_document doc;
  // Fatal, because the checks that follow make sense only for a document that parses.
  ASSERT_TRUE(doc.load_string(put.c_str()));
  std::vector<std::string> names;
  for (const auto& c : doc.child("NTPServerList").child("NTPServer").children()) {
    names.push_back(c.name());
  }
  // Exactly the five elements of the fixed document: the markup in the host stayed text and added
  // no second portNo or hostName.
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "addressingFormatType", "hostName", "portNo", "synchronizeInterval"}));
  EXPECT_EQ(std::string(doc.child("NTPServerList").child("NTPServer").child_value("hostName")), host);

  // The same attempt for JSON: the quote would end the string and add a member named evil.
  const std::string date = R"(2024-05-06", "evil": "1)";
  // The time zone field is a single backslash, which would swallow the closing quote if it were
  // written unescaped.
  ASSERT_NE(pack_nvr::GetNVR_Exec("set_system_time", "set_system_time#" + date + "#10:00:00#yyyy-MM-dd#\\", false), "");
  std::string post;
  for (const auto& r : nvr_.Requests()) {
    if (r.method == "POST" && r.authorized) {
      post = r.body;
      EXPECT_EQ(r.target, "/ISAPI/API/SystemConfig/DateTime/Set");
    }
  }
  // ordered_json keeps the members in the order they were sent, so the list of keys can be
  // compared as a sequence.
  const auto j = nlohmann::ordered_json::parse(post);
  ASSERT_EQ(j.size(), 1u);
  const auto& data = j.at("data");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "time", "date_format", "time_zone"}));
  // Parsing gives back the original text, so the value was escaped and not cut or altered.
  EXPECT_EQ(data["date"], date);
  EXPECT_EQ(data["time_zone"], "\\");
}

TEST_F(NvrTest, ShortLocalTimeIsStoredAsItIs) {
  struct Case {
    const char* localTime;
    const char* datetime;
  };
  // The T becomes a blank and the zone offset is left off, so 2024-05-06T10:20:30+07:00 is kept as
  // 2024-05-06 10:20:30. Shorter text is kept as far as it goes, and "2024-05-06T" leaves no blank
  // at the end.
  const Case cases[] = {
      {"2024-05-06T10:20:30+07:00", "2024-05-06 10:20:30"},
      {"2024-05-06T10:20", "2024-05-06 10:20"},
      {"2024-05-06T", "2024-05-06"},
      {"2024-05", "2024-05"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The document holds nothing but localTime; missing elements do not make the command fail.
    nvr_.SetBody("/System/time", std::string("<Time><localTime>") + c.localTime + "</localTime></Time>");
    ASSERT_NE(pack_nvr::GetNVR_Exec("get_system_time", "get_system_time", false), "") << c.localTime;
    EXPECT_EQ(Nvr().SystemTime.Datetime, c.datetime);
  }
}

TEST_F(NvrTest, NtpEntryWithoutValuesIsDisabled) {
  nvr_.SetBody("/System/time/ntpServers",
               "<NTPServerList><NTPServer><hostName></hostName><portNo>0</portNo>"
               "<synchronizeInterval>0</synchronizeInterval></NTPServer></NTPServerList>");
  // Port and interval stay the text "0" as the device sent them; only enable turns false.
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_ntp", "get_ntp", false),
            R"({"cmd": "get_ntp", "data": {"enable":false,"server":"","port":"0","interval":"0"}, "error": false })");
}

TEST_F(NvrTest, RepeatedOneElementRecordsMergeFieldByField) {
  // The second hdd has a capacity but no status or property. Capacity goes from 10 to 20, while
  // the two values of the first hdd stay, so a later element does not reset what it leaves out.
  nvr_.SetBody("/ContentMgmt/Storage/hdd/capabilities",
               "<hddList><hdd><status>ok</status><capacity>10</capacity><property>RW</property></hdd>"
               "<hdd><capacity>20</capacity></hdd></hddList>");
  ASSERT_NE(pack_nvr::GetNVR_Exec("get_storage_info", "get_storage_info", false), "");
  EXPECT_EQ(Nvr().StorageInfo.Capacity, 20);
  EXPECT_EQ(Nvr().StorageInfo.DiskStatus, "ok");
  EXPECT_EQ(Nvr().StorageInfo.Overwrite, "RW");
}

// Answers the driver must survive: each ends in the failure path (NVR state 0, nothing published), except where
// the answer is still a readable document.
TEST_F(NvrTest, HostileAnswersTakeTheErrorPath) {
  // 100,000 opening tags of three bytes each, none of them closed: about 300 KB that would drive a
  // recursive parser very deep.
  std::string deep;
  for (int i = 0; i < 100000; ++i) {
    deep += "<a>";
  }
  // Each disk's capacity is its index, so the stored value tells which one was used last. An entry
  // takes about 55 bytes, which makes 4,000 of them roughly 220 KB.
  const auto repeatedDisks = [](int n) {
    std::string out = "<hddList>";
    for (int i = 0; i < n; ++i) {
      out += "<hdd><status>ok</status><capacity>" + std::to_string(i) + "</capacity></hdd>";
    }
    return out + "</hddList>";
  };
  // Each level repeats the one before ten times: lol2 is 10 words, lol3 is 100 and lol9 is 1,000,
  // or 3,000 characters if it were expanded.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>\n"
      "<DeviceInfo><model>&lol9;</model></DeviceInfo>";

  struct Case {
    const char* name;
    const char* path;
    const char* word;
    std::string body;  // empty: use the mode
    FakeHikvision::Mode mode;
    bool succeeds;
  };
  const Case cases[] = {
      {"garbage", "/System/deviceInfo", "get_device_info", "", FakeHikvision::Mode::Garbage, false},
      {"not well formed", "/System/deviceInfo", "get_device_info", "<DeviceInfo><model>x</DeviceInfo>",
       FakeHikvision::Mode::Fixture, false},
      {"wrong root", "/System/time", "get_system_time", "", FakeHikvision::Mode::WrongRoot, false},
      {"50 MB", "/System/deviceInfo", "get_device_info",
       "<DeviceInfo><model>" + std::string(50 << 20, 'x') + "</model></DeviceInfo>", FakeHikvision::Mode::Fixture,
       false},
      {"deep nesting", "/System/deviceInfo", "get_device_info", deep, FakeHikvision::Mode::Fixture, false},
      {"integer overflow", "/ContentMgmt/Storage/hdd/capabilities", "get_storage_info",
       "<hddList><hdd><capacity>99999999999999999999</capacity></hdd></hddList>", FakeHikvision::Mode::Fixture, false},
      {"text in an integer", "/AUXInfo/attributes/Channels", "get_nvr_info",
       "<ChannelInfoList><ChannelInfo><id>one</id></ChannelInfo></ChannelInfoList>", FakeHikvision::Mode::Fixture,
       false},
      {"size attribute not a number", "/ContentMgmt/Storage/hdd/capabilities", "get_storage_info",
       "<hddList size=\"x\"/>", FakeHikvision::Mode::Fixture, false},
      {"statusValue not a number", "/Security/userCheck", "get_device_info",
       "<userCheck><statusValue>OK</statusValue></userCheck>", FakeHikvision::Mode::Fixture, false},
      {"empty answer to a one-document query", "/System/time", "get_system_time", "", FakeHikvision::Mode::Fixture,
       false},
      {"empty elements", "/System/deviceInfo", "get_device_info",
       "<DeviceInfo><model/><telecontrolID></telecontrolID></DeviceInfo>", FakeHikvision::Mode::Fixture, true},
      // 5.5 MB: far more than any disk list weighs, refused by its cap before it is parsed.
      {"100,000 repeated elements", "/ContentMgmt/Storage/hdd/capabilities", "get_storage_info", repeatedDisks(100000),
       FakeHikvision::Mode::Fixture, false},
      {"4,000 repeated elements", "/ContentMgmt/Storage/hdd/capabilities", "get_storage_info", repeatedDisks(4000),
       FakeHikvision::Mode::Fixture, true},
      {"billion laughs", "/System/deviceInfo", "get_device_info", laughs, FakeHikvision::Mode::Fixture, true},
      {"two documents", "/System/time", "get_system_time", "", FakeHikvision::Mode::TwoDocuments, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every path gets its good answer back first, since the bad answer of the previous case would
    // otherwise stay in place and fail the wrong query.
    nvr_.UseFixture("/System/deviceInfo", "deviceInfo.xml");
    nvr_.UseFixture("/System/time", "time.xml");
    nvr_.UseFixture("/Security/userCheck", "userCheck.xml");
    nvr_.UseFixture("/ContentMgmt/Storage/hdd/capabilities", "hdd.xml");
    nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels.xml");
    // The mode decides, not the body: with Fixture the body is served even when it is empty, which
    // is how the case with the empty answer works.
    if (c.mode == FakeHikvision::Mode::Fixture) {
      nvr_.SetBody(c.path, c.body);
    } else {
      nvr_.SetMode(c.path, c.mode);
    }
    ClearNotifs();
    const size_t published = publisher_->Sent().size();
    // The caller's flag is true, so a successful command would publish; an unchanged count in the
    // failing cases therefore means something.
    const std::string env = pack_nvr::GetNVR_Exec(c.word, c.word, true);
    if (c.succeeds) {
      EXPECT_NE(env, "");
      EXPECT_EQ(NvrNotifs().front(), (Notif{"nvr", 1, ""}));
    } else {
      EXPECT_EQ(env, "");
      // Fatal, because front() on an empty vector is undefined behaviour.
      ASSERT_FALSE(NvrNotifs().empty());
      EXPECT_EQ(NvrNotifs().front().state, 0);
      EXPECT_EQ(publisher_->Sent().size(), published);
    }
  }
  // The entity was never expanded; the last of the repeated disks won.
  EXPECT_EQ(Nvr().StorageInfo.Capacity, 3999);
}

TEST_F(NvrTest, BillionLaughsStaysSmall) {
  // a is 10 characters, b is 100 and c is 1,000. A model shorter than 16 characters shows that not
  // even two steps were expanded.
  nvr_.SetBody("/System/deviceInfo",
               "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><DeviceInfo><model>&c;</model></DeviceInfo>");
  ASSERT_NE(pack_nvr::GetNVR_Exec("get_device_info", "get_device_info", false), "");
  EXPECT_LT(Nvr().DeviceInfo.Model.size(), 16u) << Nvr().DeviceInfo.Model;
}

TEST_F(NvrTest, AddressWithPathOrUserPartReachesNoOne) {
  // Each address contains the fake's real port, so accepting just a part of the text could reach
  // it. The empty request list at the end shows that nothing was contacted, while the command
  // still reports a lost connection.
  for (const std::string& ip : {nvr_.Address() + "/evil", "admin:x@" + nvr_.Address(), nvr_.Address() + "?a=b",
                                "127.0.0.1 :" + std::to_string(nvr_.port())}) {
    SCOPED_TRACE(ip);
    UseNvr("hikvision", ip, "admin", "s3cret!");
    ClearNotifs();
    EXPECT_EQ(pack_nvr::GetNVR_Exec("get_nvr_info", "", true), "");
    EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, "NVR Lost Connection<br>"}}));
  }
  EXPECT_TRUE(nvr_.Requests().empty());
  EXPECT_TRUE(publisher_->Sent().empty());
}

TEST(NvrAddress, PlainHostAndPortOnly) {
  // A host with or without a port passes, and an IPv6 address passes in brackets.
  for (const char* ok : {"10.0.0.5", "10.0.0.5:8080", "nvr.local", "[::1]:80", "[fe80::1]"}) {
    EXPECT_TRUE(pack_nvr::IsPlainNvrAddress(ok)) << ok;
  }
  // An empty host, an empty port, a second port, an unclosed bracket, a six-digit port and a
  // trailing blank are all refused, as are path, user and fragment parts.
  for (const char* bad : {"", "10.0.0.5/x", "a@10.0.0.5", "10.0.0.5:", "10.0.0.5:80:80", "10.0.0.5#x", ":80", "[::1",
                          "10.0.0.5:123456", "10.0.0.5 "}) {
    EXPECT_FALSE(pack_nvr::IsPlainNvrAddress(bad)) << bad;
  }
}

TEST_F(NvrTest, HungNvrIsReleasedByTheOverallBound) {
  // Starts from the limits in force and changes only the overall one, so the others keep their
  // values.
  pack_nvr::NvrRequestLimits l = pack_nvr::GetNvrRequestLimits();
  l.overallTimeout = std::chrono::milliseconds(500);
  pack_nvr::SetNvrRequestLimits(l);
  // Only the device query hangs. The login has already passed, so the failure is reported without
  // the lost-connection text.
  nvr_.SetMode("/System/deviceInfo", FakeHikvision::Mode::Hang);
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_device_info", "get_device_info", true), "");
  EXPECT_EQ(NvrNotifs(), (std::vector<Notif>{{"nvr", 0, ""}}));
  // Lets go of the request the fake is still holding, after the command itself has already given
  // up.
  nvr_.ReleaseHung();
}

}  // namespace
