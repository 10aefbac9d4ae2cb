// The capture commands end to end: the fake NVRs, the GStreamer RTSP test server (every URL a driver builds is
// recorded and pointed at one of its mounts) and the backend stand-in recording every upload.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "helpers/process.h"
#include "nvr_fixture.h"
#include "pack_nvr/capture_common.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/hikvision/captures.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/client.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_huawei.h"
#include "support/fake_spc.h"
#include "support/rtsp_server.h"

namespace {

constexpr const char* kUploadAnswer =
    R"({"success":true,"cmd":"get_snapshot","data":{"path":"uploads/x.jpeg","full_path":"https://b/uploads/x.jpeg"}})";

// Counts matches that do not overlap, since the search resumes behind each one. The searched text
// must hold at least one character, because its length is the step forward.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Closes the Huawei driver's shared connections before the fake NVR (declared before it) stops: the server waits
// on open connections.
struct HuaweiConnections {
  // As a destructor this also runs when a failed ASSERT leaves the test early. Locals are
  // destroyed in reverse order, so a guard declared after the server acts before the server stops.
  ~HuaweiConnections() { pack_nvr::ResetHuaweiForTest(); }
};

class CaptureTest : public nvrtest::NvrTest {
 protected:
  void SetUp() override {
    // The month arithmetic reads local time: the zone is fixed before any fixture clock is made.
    if (const char* tz = std::getenv("TZ")) {
      // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
      // variable. The flag beside it tells an unset variable from an empty one.
      savedTz_ = tz;
      hadTz_ = true;
    }
    ::setenv("TZ", "WIB-7", 1);
    ::tzset();
    NvrTest::SetUp();
    // The Huawei and SPC drivers keep state across commands, so each test starts by dropping what
    // an earlier one left.
    pack_nvr::ResetHuaweiForTest();
    pack_nvr::ResetSpcForTest();
    setting::Config().Set("monstats.api.url", backend_.BaseUrl());
    setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
    // State notifications are held back while this link is down, so tests that look at them need
    // it up.
    models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
    // Every backend request gets this answer, whatever the command, which is why the tests find
    // the same upload path for each channel.
    backend_.SetDefault(support::FakeReply::Json(kUploadAnswer));
    // Two online channels are the starting point; tests that want a single stream load another
    // fixture over this one.
    nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels_two_online.xml");
  }
  // A hook set by a test refers to the fixture or to locals of the test body, so it must not be
  // used after the test has ended.
  void TearDown() override {
    pack_nvr::SetCaptureTargets(nullptr);
    NvrTest::TearDown();
    backend_.Stop();
    // A variable that was unset before the test is removed again instead of being left behind as
    // an empty string.
    if (hadTz_) {
      ::setenv("TZ", savedTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Records every RTSP URL and sends the capture to `path` of the test server.
  void PointCapturesAt(const support::RtspServer& rtsp, const std::string& path) {
    // Built once and copied into the hook, so the hook needs neither the server object nor the
    // path argument later.
    const std::string target = rtsp.Url(path);
    pack_nvr::SetCaptureTargetFunction([this, target](const std::string& url) {
      std::lock_guard lock(urlMu_);
      urls_.push_back(url);
      return target;
    });
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Urls() {
    std::lock_guard lock(urlMu_);
    return urls_;
  }
  std::vector<support::RecordedRequest> Uploads(const std::string& path) {
    std::vector<support::RecordedRequest> out;
    for (auto& r : backend_.Requests()) {
      // The whole path must match. The backend has /uploads, /uploads/file and
      // /uploads/file/logs/update, and a prefix test would mix pictures, clips and day files.
      if (r.path == path) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Parsing an empty envelope throws, so callers first assert that the command returned something.
  static nlohmann::json DataOf(const std::string& envelope) { return nlohmann::json::parse(envelope)["data"]; }

  // What ffprobe finds in an uploaded file: the codec of its video and how many packets it holds.
  struct Probe {
    std::string codec;
    size_t packets = 0;
  };
  static Probe ProbeUpload(const support::RecordedRequest& upload) {
    // The counter is shared by all tests in the process, giving probe-0.bin, probe-1.bin and so
    // on, so two uploads probed in one test do not overwrite each other.
    const std::string file = "probe-" + std::to_string(probes_++) + ".bin";
    support::WriteFile(file, upload.files.at(0).content);
    // Both questions share the selection of the first video stream; the file name goes last,
    // behind the arguments of the question.
    const auto run = [&file](std::vector<std::string> args) {
      helpers::ProcessOptions o;
      o.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.argv.push_back(file);
      o.timeout = std::chrono::seconds(60);
      return helpers::RunProcess(o).out;
    };
    Probe p;
    // The first line: an MPEG-TS program lists its streams again.
    const std::string codecs = run({"-show_entries", "stream=codec_name", "-of", "csv=p=0"});
    p.codec = codecs.substr(0, codecs.find('\n'));
    // Each packet prints one line, so the number of line breaks is the number of packets.
    p.packets = countOf(run({"-show_entries", "packet=pts", "-of", "csv=p=0"}), "\n");
    return p;
  }
  static inline int probes_ = 0;

  support::FakeBackend backend_;
  std::mutex urlMu_;
  std::vector<std::string> urls_;  // guarded by urlMu_
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(CaptureTest, HikvisionSnapshotUploadsOnePicturePerOnlineChannel) {
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  PointCapturesAt(rtsp, "/h264");
  // The second piece of the command, 12, is the site; it comes back below as the id_site field of
  // the upload.
  const std::string env = pack_nvr::GetNVR_Exec("get_snapshot", "get_snapshot#12#request", false);
  ASSERT_FALSE(env.empty()) << Log();

  const nlohmann::json data = DataOf(env);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["name"], "CH1");
  EXPECT_EQ(data[1]["name"], "CH2");
  EXPECT_EQ(data[0]["api_result"]["data"]["path"], "uploads/x.jpeg");
  // One stream per online channel, in channel order: CH1 reads 101 and CH2 reads 202. The
  // credentials are part of the URL the capture uses.
  EXPECT_EQ(Urls(),
            (std::vector<std::string>{"rtsp://admin:s3cret!@" + nvr_.Address() + "/ISAPI/streaming/channels/101",
                                      "rtsp://admin:s3cret!@" + nvr_.Address() + "/ISAPI/streaming/channels/202"}));
  EXPECT_TRUE(std::filesystem::exists("image_101.jpeg"));
  EXPECT_TRUE(std::filesystem::exists("image_202.jpeg"));
  const auto uploads = Uploads("/api/v1/uploads/file");
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_EQ(uploads[0].files[0].filename, "image_101.jpeg");
  EXPECT_EQ(uploads[0].files[0].content, support::ReadFile("image_101.jpeg"));
  EXPECT_EQ(uploads[0].fields.at("id_site"), "12");
  EXPECT_EQ(uploads[0].fields.at("action"), "get_snapshot");
  // The logged URL is the same one without user name and password, and the password may not appear
  // anywhere else in the log either.
  EXPECT_NE(Log().find("snapshot_rtsp_url: rtsp://" + nvr_.Address() + "/ISAPI/streaming/channels/101"),
            std::string::npos);
  EXPECT_EQ(Log().find("s3cret!"), std::string::npos);
  EXPECT_EQ(publisher_->Sent().size(), 1u) << "snapshots are always published";
}

TEST_F(CaptureTest, HikvisionRecordingThatFailsOnTheFirstChannelUploadsNothing) {
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  // The server has no such mount, so the capture already fails when the stream is described.
  PointCapturesAt(rtsp, "/no-such-track");
  // A clip left by an earlier command must not go out as this one's.
  support::WriteFile("video_101.mp4", "old clip");
  const std::string env =
      pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00", false);
  EXPECT_EQ(env, "");
  EXPECT_EQ(backend_.RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists("video_101.mp4"));
  // Two channels are online but only one URL was built, so the first failure ends the command. The
  // period is in compact form here: 10:00:00 became 20240506T100000Z.
  EXPECT_EQ(Urls(), (std::vector<std::string>{"rtsp://admin:s3cret!@" + nvr_.Address() +
                                              ":554/ISAPI/Streaming/tracks/101?starttime=20240506T100000Z"
                                              "&endtime=20240506T100500Z"}));
  EXPECT_EQ(NvrNotifs().back(), (nvrtest::Notif{"nvr", 0, ""}));
  // The log says why the capture failed, not that an empty answer did not decode.
  EXPECT_NE(Log().find("Error Error get data from rtsp Error describing RTSP stream:"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Error decoding snapshot data:"), std::string::npos) << Log();
  EXPECT_TRUE(publisher_->Sent().empty());
}

TEST_F(CaptureTest, HikvisionRecordingWorksWhereRtpOverUdpNeverArrives) {
  nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels.xml");  // channel 2 only
  support::RtspServer rtsp({.drop_udp = true});
  ASSERT_TRUE(rtsp.ok());
  PointCapturesAt(rtsp, "/clip");
  testing::internal::CaptureStdout();
  const std::string env =
      pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00", false);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(env.empty()) << Log();
  const auto uploads = Uploads("/api/v1/uploads/file");
  ASSERT_EQ(uploads.size(), 1u);
  const Probe clip = ProbeUpload(uploads[0]);
  EXPECT_EQ(clip.codec, "h264");
  // A lower bound shows that real footage was recorded and not just an empty container, without
  // depending on the exact moment the recording stops.
  EXPECT_GE(clip.packets, 20u);
  // The driver tries UDP first and sets the stream up again over TCP when no packets arrive.
  EXPECT_EQ(rtsp.Setups(), (std::vector<std::string>{"udp", "tcp"}));
}

TEST_F(CaptureTest, OverlappingRecordingsOfOneStreamEachUploadTheirOwnFootage) {
  nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels.xml");  // channel 2 only: both record stream 202
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  // The morning's period is the long H.265 clip, the evening's the short H.264 one.
  std::atomic<bool> morningStarted{false};
  // The start time in the URL decides which clip is served, so the codec of an upload later tells
  // whose footage it holds. The hook may run on both command threads, hence the atomic flag.
  pack_nvr::SetCaptureTargetFunction([&](const std::string& url) {
    if (url.find("starttime=20240506T080000Z") != std::string::npos) {
      morningStarted = true;
      return rtsp.Url("/clip-h265");
    }
    return rtsp.Url("/clip");
  });
  testing::internal::CaptureStdout();
  std::string morning;
  // Only this thread writes the morning's envelope, and it is read after the join, so it needs no
  // lock.
  std::thread first([&] {
    morning = pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 08:00:00#2024-05-06 08:05:00", false);
  });
  // Waits for the morning's stream to be requested, for at most 3000 rounds of 10 ms, about 30
  // seconds, so a command that never gets there cannot hang the test.
  for (int i = 0; i < 3000 && !morningStarted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The evening's recording starts while the morning's is being written, and ends before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string evening =
      pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 18:00:00#2024-05-06 18:05:00", false);
  first.join();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(morning.empty()) << Log();
  ASSERT_FALSE(evening.empty()) << Log();

  const auto uploads = Uploads("/api/v1/uploads/file");
  ASSERT_EQ(uploads.size(), 2u);
  // Keyed by period and not by position, because the order of the uploads depends on which
  // recording ends first. Two uploads with the same period would collapse into one key and fail
  // the size check below.
  std::map<std::string, Probe> byPeriod;
  for (const auto& up : uploads) {
    ASSERT_EQ(up.files.size(), 1u);
    // Both uploads carry the same file name, so the name cannot tell them apart and the content
    // has to be probed.
    EXPECT_EQ(up.files[0].filename, "video_202.mp4");
    byPeriod[up.fields.at("start_time")] = ProbeUpload(up);
  }
  ASSERT_EQ(byPeriod.size(), 2u);
  // The start_time field uses the ISO form, unlike the compact form in the stream URL. Here hevc
  // stands for the morning's clip and h264 for the evening's.
  EXPECT_EQ(byPeriod["2024-05-06T08:00:00Z"].codec, "hevc");
  EXPECT_GE(byPeriod["2024-05-06T08:00:00Z"].packets, 40u);
  EXPECT_EQ(byPeriod["2024-05-06T18:00:00Z"].codec, "h264");
  EXPECT_GE(byPeriod["2024-05-06T18:00:00Z"].packets, 20u);
  // The clip of the command that ended last stays; no capture folder is left behind.
  EXPECT_TRUE(std::filesystem::exists("video_202.mp4"));
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_NE(entry.path().filename().string().rfind(".capture-", 0), 0u) << entry.path();
  }
}

TEST_F(CaptureTest, NoCaptureStartsWhenTheWorkingFolderIsNearlyFull) {
  support::FakeHuawei hw;
  const HuaweiConnections closeFirst;
  support::FakeSpc spc;
  spc.SetBody("get.channelmanagement.channeltype", R"(<?xml version="1.0" encoding="utf-8"?>
<envelope><body><error>0</error><content><channelmanagement><channeltype>
<channel><id>5</id><type>IPC</type></channel></channeltype></channelmanagement></content></body></envelope>)");
  setting::Config().Set("monstats.nvr.login-url", spc.LoginURL());
  // 2 to the power of 40 megabytes is required, so the check fails on whatever machine runs the
  // test.
  setting::Config().Set("monstats.capture.min-free-mb", int64_t{1} << 40);  // more than any disk has
  // No stream server is needed here: the hook only notes the URL, and the test expects it not to
  // be called at all.
  pack_nvr::SetCaptureTargetFunction([this](const std::string& url) {
    std::lock_guard lock(urlMu_);
    urls_.push_back(url);
    return url;
  });
  struct Case {
    std::string tipe;
    std::string address;
    std::string command;
  };
  // Huawei snapshots are not in the table. They arrive as a picture in an API answer and are not
  // captured from a stream.
  const Case cases[] = {
      {"hikvision", nvr_.Address(), "get_snapshot#12#request"},
      {"hikvision", nvr_.Address(), "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00"},
      {"huawei", hw.Address(), "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00"},
      {"spc", spc.Address(), "get_snapshot#12#request"},
      {"spc", spc.Address(), "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipe + " " + c.command);
    UseNvr(c.tipe, c.address, "admin", "s3cret!");
    // The argument parser reads this setting to decide whether record times are shifted, so it has
    // to follow the recorder of each case.
    setting::Config().Set("monstats.nvr.tipe", c.tipe);
    const std::string word = c.command.substr(0, c.command.find('#'));
    // Remembers where the log ends before the command, so that a message from an earlier case
    // cannot satisfy the search.
    const size_t logged = Log().size();
    EXPECT_EQ(pack_nvr::GetNVR_Exec(word, c.command, false), "");
    EXPECT_NE(Log().find("not enough free space for a capture:", logged), std::string::npos) << Log().substr(logged);
  }
  EXPECT_TRUE(Urls().empty()) << "no recorder was asked for a stream";
  EXPECT_TRUE(Uploads("/api/v1/uploads/file").empty());
}

TEST_F(CaptureTest, HikvisionRecordingLeavesTheClipAndUploadsIt) {
  nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels.xml");  // channel 2 only
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  PointCapturesAt(rtsp, "/clip");
  const std::string env =
      pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00", false);
  ASSERT_FALSE(env.empty()) << Log();
  // Only channel 2 is online in this fixture, so the first entry is already CH2.
  EXPECT_EQ(DataOf(env)[0]["name"], "CH2");
  EXPECT_TRUE(std::filesystem::exists("video_202.mp4"));
  const auto uploads = Uploads("/api/v1/uploads/file");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].files[0].filename, "video_202.mp4");
  EXPECT_GT(uploads[0].files[0].size, 0u);
}

TEST_F(CaptureTest, HikvisionSearchListsTheMatches) {
  // The pieces after the word are the channel, the period and the largest number of results.
  // Channel 1 is searched as track 101, and the 20 reaches the recorder as maxResults.
  const std::string env = pack_nvr::GetNVR_Exec(
      "get_content_search", "get_content_search#1#2024-05-06 00:00:00#2024-05-06 23:59:59#20", false);
  ASSERT_FALSE(env.empty()) << Log();
  const nlohmann::json data = DataOf(env);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0],
            nlohmann::json::parse(R"({"no":1,"file_name":"00000000123000000","start_time":"2024-05-06 08:00:00",
      "end_time":"2024-05-06 09:00:00","file_size":"5 MB"})"));
  // A small recording still counts as a match, with its size shown as 0 MB.
  EXPECT_EQ(data[1]["file_size"], "0 MB");
  std::string body;
  for (const auto& r : nvr_.Requests()) {
    // The fake records rejected requests too, so only authorized ones count. The loop keeps the
    // last of them.
    if (r.authorized && r.target == "/ISAPI/ContentMgmt/search") {
      body = r.body;
    }
  }
  EXPECT_NE(body.find("<trackID>101</trackID>"), std::string::npos);
  EXPECT_NE(body.find("<maxResults>20</maxResults>"), std::string::npos);
  EXPECT_NE(body.find("<startTime>2024-05-06T00:00:00Z</startTime>"), std::string::npos);

  // A search without matches is a success with null data, unlike the unreadable answers below,
  // which return no envelope at all.
  nvr_.SetBody("/ContentMgmt/search", R"(<CMSearchResult><numOfMatches>0</numOfMatches></CMSearchResult>)");
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_content_search", "get_content_search#1", false),
            R"({"cmd": "get_content_search", "data": null, "error": false })");
  // Three ways to be unreadable: a track number that is not a number, a playback address that is
  // only a word, and text that is not XML.
  for (const char* bad : {"<CMSearchResult><matchList><searchMatchItem><trackID>x</trackID></searchMatchItem>"
                          "</matchList></CMSearchResult>",
                          "<CMSearchResult><matchList><searchMatchItem><mediaSegmentDescriptor><playbackURI>nothing"
                          "</playbackURI></mediaSegmentDescriptor></searchMatchItem></matchList></CMSearchResult>",
                          "garbage"}) {
    nvr_.SetBody("/ContentMgmt/search", bad);
    EXPECT_EQ(pack_nvr::GetNVR_Exec("get_content_search", "get_content_search#1", false), "") << bad;
  }
}

TEST_F(CaptureTest, HikvisionDayDistributionAsksForThreeMonthsAndUploadsTheFile) {
  nvr_.UseFixture("/AUXInfo/attributes/Channels", "channels.xml");  // channel 2: track 202
  support::ScopedFakeClock clock(support::LocalTime(2024, 3, 31, 10, 0, 0));
  support::WriteFile(pack_nvr::kDayDistributionFile, "[{\"channel\":1}]");  // an earlier command's file
  const std::string env = pack_nvr::GetNVR_Exec("get_date_distribution", "get_date_distribution", true);
  // The envelope carries an empty list even on success; the days themselves travel in the uploaded
  // file.
  ASSERT_EQ(env, R"({"cmd": "get_date_distribution", "data": [], "error": false })") << Log();
  EXPECT_TRUE(publisher_->Sent().empty()) << "the day distribution is never published";

  std::vector<std::string> months;
  for (const auto& r : nvr_.Requests()) {
    if (r.authorized && r.target == "/ISAPI/ContentMgmt/record/tracks/202/dailyDistribution") {
      months.push_back(r.body);
    }
  }
  // Going back one month from 31 March gives 31 February, which in 2024 rolls over to 2 March, so
  // March is asked for twice. Two months back is 31 January, and February is never asked for.
  EXPECT_EQ(months, (std::vector<std::string>{
                        "<trackDailyParam><year>2024</year><monthOfYear>3</monthOfYear></trackDailyParam>",
                        "<trackDailyParam><year>2024</year><monthOfYear>3</monthOfYear></trackDailyParam>",
                        "<trackDailyParam><year>2024</year><monthOfYear>1</monthOfYear></trackDailyParam>"}));
  const auto uploads = Uploads("/api/v1/uploads/file/logs/update");
  ASSERT_EQ(uploads.size(), 1u);
  const nlohmann::json file = nlohmann::json::parse(uploads[0].files[0].content);
  // The repeated March is kept as an entry of its own, so three requests give three entries.
  ASSERT_EQ(file.size(), 3u) << "the earlier command's entry is gone";
  EXPECT_EQ(file[2]["channel"], 202);
  EXPECT_EQ(uploads[0].files[0].filename, pack_nvr::kDayDistributionFile);
  EXPECT_EQ(uploads[0].fields.at("mid"), "0a1b2c3d4e");

  // Months whose answers cannot be read are skipped; the (empty) file is uploaded all the same.
  nvr_.SetMode("/ContentMgmt/record/tracks/*/dailyDistribution", support::FakeHikvision::Mode::Garbage);
  // Without this the upload of the first command would be counted as well and the size check below
  // would see two.
  backend_.ClearRequests();
  ASSERT_NE(pack_nvr::GetNVR_Exec("get_date_distribution", "get_date_distribution", false), "");
  ASSERT_EQ(Uploads("/api/v1/uploads/file/logs/update").size(), 1u);
  EXPECT_EQ(Uploads("/api/v1/uploads/file/logs/update")[0].files[0].content, "");
  EXPECT_NE(Log().find("Error decoding XML:"), std::string::npos);
}

TEST_F(CaptureTest, TwoDayRequestsGiveTwoEntriesInMinifiedAlphabeticalForm) {
  // The driver is used directly, so no command runs that would start the day file afresh, and
  // every call below adds one entry to it.
  pack_nvr::HikvisionDriver d(
      pack_nvr::NvrSettings{nvr_.Address(), "http://" + nvr_.Address() + "/ISAPI", "admin", "s3cret!", ""});
  // The day requests use this driver's session, so the login comes first.
  ASSERT_TRUE(d.Login().empty());
  ASSERT_TRUE(pack_nvr::hkGetDataDistribution(d, 2024, 5, 101).ok());
  ASSERT_TRUE(pack_nvr::hkGetDataDistribution(d, 2024, 4, 101).ok());
  // Builds the expected entry for one month. The day list is the same for both months because the
  // fake gives the same answer; only month_of_year differs.
  const auto entry = [](int month) {
    return R"({"channel":101,"data":{"track_daily_distribution":{"day_list":{"days":[{"day_of_month":1,"id":1,)"
           R"("record":true,"record_type":"time"},{"day_of_month":2,"id":2,"record":false,"record_type":""}]}},)"
           R"("track_daily_param":{"month_of_year":)" +
           std::to_string(month) + R"(,"year":2024}}})";
  };
  // Entries stand in the order of the calls, May before April, and are not sorted by date.
  EXPECT_EQ(support::ReadFile(pack_nvr::kDayDistributionFile), "[" + entry(5) + "," + entry(4) + "]");

  // A day answer of 1,000 days is taken as it comes; one without days gives null.
  std::string many = "<trackDailyDistribution><dayList>";
  // Every day here has dayOfMonth 1, so neither repeated days nor more than 31 of them are
  // rejected.
  for (int i = 1; i <= 1000; ++i) {
    many += "<day><id>" + std::to_string(i) + "</id><dayOfMonth>1</dayOfMonth><record>true</record></day>";
  }
  nvr_.SetBody("/ContentMgmt/record/tracks/101/dailyDistribution", many + "</dayList></trackDailyDistribution>");
  ASSERT_TRUE(pack_nvr::hkGetDataDistribution(d, 2024, 3, 101).ok());
  nvr_.SetBody("/ContentMgmt/record/tracks/101/dailyDistribution", "<trackDailyDistribution/>");
  ASSERT_TRUE(pack_nvr::hkGetDataDistribution(d, 2024, 2, 101).ok());
  const nlohmann::json file = nlohmann::json::parse(support::ReadFile(pack_nvr::kDayDistributionFile));
  // Two entries from the first part and two from the special answers, which therefore sit at index
  // 2 and 3.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[2]["data"]["track_daily_distribution"]["day_list"]["days"].size(), 1000u);
  EXPECT_TRUE(file[3]["data"]["track_daily_distribution"]["day_list"]["days"].is_null());
}

// A record type in a legacy code page (not UTF-8) must not cost the month: the entry is written with U+FFFD.
TEST_F(CaptureTest, DayAnswerWithTextThatIsNotUtf8IsKept) {
  pack_nvr::HikvisionDriver d(
      pack_nvr::NvrSettings{nvr_.Address(), "http://" + nvr_.Address() + "/ISAPI", "admin", "s3cret!", ""});
  ASSERT_TRUE(d.Login().empty());
  // The byte E4 followed by a plain "n" is not valid UTF-8. The letter after it is no hex digit,
  // so the escape ends where it should.
  nvr_.SetBody("/ContentMgmt/record/tracks/101/dailyDistribution",
               "<trackDailyDistribution><dayList><day><id>1</id><dayOfMonth>1</dayOfMonth><record>true</record>"
               "<recordType>Zeitpl\xE4ne</recordType></day></dayList></trackDailyDistribution>");
  ASSERT_TRUE(pack_nvr::hkGetDataDistribution(d, 2024, 5, 101).ok()) << Log();
  const nlohmann::json file = nlohmann::json::parse(support::ReadFile(pack_nvr::kDayDistributionFile));
  ASSERT_EQ(file.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. Only the unreadable byte is replaced; the letters around it stay.
  EXPECT_EQ(file[0]["data"]["track_daily_distribution"]["day_list"]["days"][0]["record_type"], "Zeitpl\xEF\xBF\xBDne");
}

TEST_F(CaptureTest, HuaweiSnapshotSavesAndSendsThePicture) {
  support::FakeHuawei hw;
  const HuaweiConnections closeFirst;
  UseNvr("huawei", hw.Address(), "admin", "s3cret!");
  const std::string env = pack_nvr::GetNVR_Exec("get_snapshot", "get_snapshot#12#request", false);
  ASSERT_FALSE(env.empty()) << Log();
  const nlohmann::json data = DataOf(env);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["name"], "CH1");
  EXPECT_EQ(data[1]["name"], "CH12");
  // Huawei pictures go to a different endpoint than the stream captures, as a JSON body instead of
  // a form with a file.
  const auto uploads = Uploads("/api/v1/uploads");
  ASSERT_EQ(uploads.size(), 2u);
  const nlohmann::json body = nlohmann::json::parse(uploads[0].body);
  // The site is a number in this JSON body, while the form upload carries it as the text "12".
  EXPECT_EQ(body["id_site"], 12);
  EXPECT_EQ(body["file"], "/9j/4HF1b3J2ZXgtdGVzdC1waWN0dXJl/9k=");
  EXPECT_EQ(body["action"], "get_snapshot");
  // The file on disk holds the raw picture bytes, from the JPEG start marker FF D8 to the end
  // marker FF D9, whereas the upload carries text.
  EXPECT_EQ(support::ReadFile("snapshot.jpg"), std::string("\xFF\xD8\xFF\xE0quorvex-test-picture\xFF\xD9"));
  std::vector<std::string> asked;
  for (const auto& r : hw.Requests()) {
    if (r.path == "/Snapshot/Get") {
      asked.push_back(nlohmann::json::parse(r.body)["data"]["channel"]);
    }
  }
  // Pictures are requested by channel name, once per channel and in the order in which the
  // envelope lists them.
  EXPECT_EQ(asked, (std::vector<std::string>{"CH1", "CH12"}));
}

TEST_F(CaptureTest, HuaweiPictureThatIsNotGoodIsNeverSent) {
  support::FakeHuawei hw;
  const HuaweiConnections closeFirst;
  UseNvr("huawei", hw.Address(), "admin", "s3cret!");
  // The cases are picture text with a character outside base64, readable picture data under a
  // result of "error", a success without data, and an answer that is not JSON. Each must end the
  // command with no envelope.
  for (const std::string& answer : {std::string(R"({"result":"success","data":{"img_data":"not*base64"}})"),
                                    std::string(R"({"result":"error","data":{"img_data":"Zm9v"}})"),
                                    std::string(R"({"result":"success"})"), std::string("garbage")}) {
    hw.SetBody("/Snapshot/Get", answer);
    EXPECT_EQ(pack_nvr::GetNVR_Exec("get_snapshot", "get_snapshot#12#request", false), "") << answer;
  }
  hw.SetMode("/Snapshot/Get", support::FakeHuawei::Mode::Garbage);
  EXPECT_EQ(pack_nvr::GetNVR_Exec("get_snapshot", "get_snapshot#12#request", false), "");
  // Counted over all the cases above, so not one of them may have reached the backend, on whatever
  // endpoint.
  EXPECT_EQ(backend_.RequestCount(), 0u);
}

TEST_F(CaptureTest, HuaweiRecordingPlaysBackSevenHoursEarlierOnPort443) {
  support::FakeHuawei hw;
  const HuaweiConnections closeFirst;
  UseNvr("huawei", hw.Address(), "admin", "s3cret!");
  // Makes the argument parser shift record times to UTC, so 10:00:00 is played back from
  // 03:00:00Z.
  setting::Config().Set("monstats.nvr.tipe", std::string("huawei"));
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  PointCapturesAt(rtsp, "/clip");
  // Leaves CH1 as the only channel, so exactly one URL and one upload are expected.
  hw.SetBody("/SystemInfo/Channel/Get", R"({"result":"success","data":{"channel_info":{"CH1":{"state":"Online"}}}})");
  const std::string env =
      pack_nvr::GetNVR_Exec("get_record", "get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00", false);
  ASSERT_FALSE(env.empty()) << Log();
  // The channel number appears both as channel and as trackID, and the times keep the ISO form
  // instead of the compact one used for Hikvision.
  EXPECT_EQ(Urls(), (std::vector<std::string>{"rtsp://admin:s3cret!@" + hw.Address() +
                                              ":443/rtsp/playback?channel=1&subtype=0&starttime=2024-05-06T03:00:00Z"
                                              "&endtime=2024-05-06T03:05:00Z&trackID=1"}));
  EXPECT_TRUE(std::filesystem::exists("video_1.mp4"));
  EXPECT_EQ(Uploads("/api/v1/uploads/file").size(), 1u);
  EXPECT_EQ(Log().find("s3cret!"), std::string::npos);
}

TEST_F(CaptureTest, HuaweiDayDistributionUploadsOncePerChannelAndDropsShortMonths) {
  support::FakeHuawei hw;
  const HuaweiConnections closeFirst;
  UseNvr("huawei", hw.Address(), "admin", "s3cret!");
  support::ScopedFakeClock clock(support::LocalTime(2024, 3, 31, 10, 0, 0));
  // 31 March asks for March twice, then January.
  const std::string env = pack_nvr::GetNVR_Exec("get_date_distribution", "get_date_distribution", false);
  ASSERT_EQ(env, R"({"cmd": "get_date_distribution", "error" : false, "data": []})") << Log();
  const auto uploads = Uploads("/api/v1/uploads/file/logs/update");
  // One file per channel, each holding all three months, where the Hikvision test above had a
  // single upload for its one channel.
  ASSERT_EQ(uploads.size(), 2u);
  const nlohmann::json first = nlohmann::json::parse(uploads[0].files[0].content);
  const nlohmann::json second = nlohmann::json::parse(uploads[1].files[0].content);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["channel"], 1);
  EXPECT_EQ(second[0]["channel"], 12);
  EXPECT_EQ(first[0]["data"]["track_daily_param"], nlohmann::json::parse(R"({"month_of_year":3,"year":2024})"));
  EXPECT_EQ(first[2]["data"]["track_daily_param"]["month_of_year"], 1);
  // March has 31 days, and the entry lists each of them.
  EXPECT_EQ(first[0]["data"]["track_daily_distribution"]["day_list"]["days"].size(), 31u);

  // A single day cannot cover a month, so every month of both channels is dropped from here on.
  hw.SetBody("/Playback/SearchMonth/Get", R"({"result":"success","data":{"is_has_rec":[1],"record_type":[1]}})");
  backend_.ClearRequests();
  ASSERT_NE(pack_nvr::GetNVR_Exec("get_date_distribution", "get_date_distribution", false), "");
  const auto shortUploads = Uploads("/api/v1/uploads/file/logs/update");
  ASSERT_EQ(shortUploads.size(), 2u);
  // The file still goes out once per channel, as an empty list, so the backend receives an upload
  // even when no month could be used.
  EXPECT_EQ(shortUploads[0].files[0].content, "[]") << "months with too few days are left out";
  EXPECT_NE(Log().find("Error: month answer for 03/2024 holds 1 is_has_rec"), std::string::npos);
}

TEST_F(CaptureTest, SpcSnapshotLeavesClipAndFrame) {
  support::FakeSpc spc;
  UseNvr("spc", spc.Address(), "admin", "s3cret!");
  // The login address is a setting of its own for this recorder and has to point at the fake as
  // well.
  setting::Config().Set("monstats.nvr.login-url", spc.LoginURL());
  // Channel 6 has an empty type and is skipped, which leaves CH5 as the only entry of the
  // envelope.
  spc.SetBody("get.channelmanagement.channeltype", R"(<?xml version="1.0" encoding="utf-8"?>
<envelope><body><error>0</error><content><channelmanagement><channeltype>
<channel><id>5</id><type>IPC</type></channel><channel><id>6</id><type></type></channel>
</channeltype></channelmanagement></content></body></envelope>)");
  support::RtspServer rtsp;
  ASSERT_TRUE(rtsp.ok());
  PointCapturesAt(rtsp, "/h264");
  const std::string env = pack_nvr::GetNVR_Exec("get_snapshot", "get_snapshot#12#request", false);
  ASSERT_FALSE(env.empty()) << Log();
  EXPECT_EQ(DataOf(env)[0]["name"], "CH5");
  EXPECT_EQ(DataOf(env).size(), 1u);
  // Both the clip and the picture remain in the working folder, but only the picture is uploaded.
  EXPECT_TRUE(std::filesystem::exists("video_5.mp4"));
  EXPECT_TRUE(std::filesystem::exists("image_5.jpeg"));
  const auto uploads = Uploads("/api/v1/uploads/file");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].files[0].filename, "image_5.jpeg");
  // One URL covers both files: the live stream is requested once, with the channel number 5 as
  // ids.
  EXPECT_EQ(Urls(), (std::vector<std::string>{"rtsp://admin:s3cret!@" + spc.Address() + ":554/mode=real&idc=1&ids=5"}));
}

}  // namespace
