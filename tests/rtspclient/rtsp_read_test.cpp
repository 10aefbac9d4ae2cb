// The in-process reader against GStreamer's RTSP server and a scripted broken server, every file checked with
// ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/process.h"
#include "rtspclient/av_library.h"
#include "rtspclient/param_sets.h"
#include "rtspclient/rtsp_client.h"
#include "support/rtsp_server.h"
#include "support/temp_dir.h"

namespace rtspclient {
namespace {

namespace fs = std::filesystem;

helpers::ProcessResult runTool(std::vector<std::string> argv) {
  helpers::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.timeout = std::chrono::seconds(60);
  return helpers::RunProcess(opts);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) {
      out.push_back(l);
    }
  }
  return out;
}

// What ffprobe and ffmpeg make of a file the reader wrote.
struct FileCheck {
  std::vector<std::string> streams;  // "codec_name,codec_type"
  size_t packets = 0;
  bool first_is_key = false;
  bool dts_increasing = true;
  bool pts_not_before_dts = true;
  std::vector<int> first_nal_types;  // of the first access unit
  bool decodes_cleanly = false;
  std::string decode_errors;
};

FileCheck checkFile(const std::string& file, bool h265) {
  FileCheck c;
  // The program section lists its streams again: each stream index once.
  std::vector<std::string> seen;
  for (const auto& l : lines(runTool({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name,codec_type",
                                      "-of", "csv=p=0", file})
                                 .out)) {
    if (std::find(seen.begin(), seen.end(), l) == seen.end()) {
      seen.push_back(l);
      c.streams.push_back(l.substr(l.find(',') + 1));
    }
  }
  const auto packets =
      lines(runTool({"ffprobe", "-v", "error", "-show_entries", "packet=pts,dts,flags", "-of", "csv=p=0", file}).out);
  c.packets = packets.size();
  long long prev_dts = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    long long pts = 0;
    long long dts = 0;
    char flags[8] = {};
    if (std::sscanf(packets[i].c_str(), "%lld,%lld,%7s", &pts, &dts, flags) != 3) {
      c.dts_increasing = false;
      continue;
    }
    if (i == 0) {
      c.first_is_key = flags[0] == 'K';
    } else if (dts <= prev_dts) {
      c.dts_increasing = false;
    }
    if (pts < dts) {
      c.pts_not_before_dts = false;
    }
    prev_dts = dts;
  }
  // The first access unit exactly as written (no bitstream filter on a copy into the raw format).
  const auto first =
      runTool({"ffmpeg", "-v", "error", "-i", file, "-c", "copy", "-frames:v", "1", "-f", h265 ? "hevc" : "h264", "-"});
  for (const auto nal : SplitAnnexB(first.out)) {
    c.first_nal_types.push_back(h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F);
  }
  const auto decode = runTool({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
  c.decodes_cleanly = decode.ok() && decode.err.empty();
  c.decode_errors = decode.err.substr(0, 500);
  return c;
}

// Records with a stop after `seconds`; returns the result and what was printed.
bool recordFor(const std::string& url, const std::string& file, double seconds, std::string* printed = nullptr) {
  std::stop_source stop;
  std::jthread timer([&stop, seconds](std::stop_token own) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!own.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  ReadOptions opts;
  opts.stop = stop.get_token();
  opts.stall_timeout = std::chrono::seconds(3);
  testing::internal::CaptureStdout();
  const bool ok = Get_RTSP_Read(url, file, opts);
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed != nullptr) {
    *printed = out;
  }
  return ok;
}

class RtspReadTest : public support::WorkDirTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::RtspServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the test RTSP server did not start"; }
  static std::unique_ptr<support::RtspServer> server_;
};
std::unique_ptr<support::RtspServer> RtspReadTest::server_;

TEST_F(RtspReadTest, RecordsEachVideoStreamAsValidMpegTs) {
  struct Case {
    const char* path;
    const char* codec;  // the one video stream expected in the file
  };
  const Case cases[] = {
      {"/h264", "h264"},     {"/h264b", "h264"},  // B-frames: decode times must be derived for the muxer to accept them
      {"/h265", "hevc"},     {"/both", "hevc"},   // H.264 offered first, H.265 second: the H.265 media is recorded
      {"/tcp-only", "h264"},  // a SETUP asking for UDP is refused: the session is set up again over TCP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string file = std::string("clip") + (c.path + 1) + ".ts";
    ASSERT_TRUE(recordFor(server_->Url(c.path), file, 3.0));
    const bool h265 = std::string(c.codec) == "hevc";
    const FileCheck f = checkFile(file, h265);
    ASSERT_EQ(f.streams, std::vector<std::string>{std::string(c.codec) + ",video"});
    EXPECT_GE(f.packets, 10U);
    EXPECT_TRUE(f.first_is_key);
    EXPECT_TRUE(f.dts_increasing);
    EXPECT_TRUE(f.pts_not_before_dts);
    EXPECT_TRUE(f.decodes_cleanly) << f.decode_errors;
    // Parameter sets, then the delimiter, then the random-access picture.
    ASSERT_GE(f.first_nal_types.size(), h265 ? 5U : 4U);
    const std::vector<int> head(f.first_nal_types.begin(), f.first_nal_types.begin() + (h265 ? 4 : 3));
    EXPECT_EQ(head, h265 ? std::vector<int>({32, 33, 34, 35}) : std::vector<int>({7, 8, 9}));
    const int pic = f.first_nal_types[head.size()];
    if (h265) {
      EXPECT_TRUE(pic == 19 || pic == 20 || pic == 21 || pic == 39) << pic;  // an SEI may precede the slice
    } else {
      EXPECT_TRUE(pic == 5 || pic == 6) << pic;
    }
  }
}

TEST_F(RtspReadTest, FiniteClipEndsByItselfWithACompleteFile) {
  testing::internal::CaptureStdout();
  const bool ok = Get_RTSP_Read(server_->Url("/clip"), "clip.ts");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  const FileCheck f = checkFile("clip.ts", false);
  EXPECT_EQ(f.streams, std::vector<std::string>{"h264,video"});
  // 45 frames are sent, an IDR every 15. The first one comes without a timestamp and is dropped, so the file
  // starts at the second IDR: 30 frames (over UDP on a busy machine a few may be lost).
  EXPECT_GE(f.packets, 25U);
  EXPECT_TRUE(f.decodes_cleanly) << f.decode_errors;
  EXPECT_TRUE(f.dts_increasing);
  EXPECT_FALSE(AvLoaded());  // the library went with the capture
}

TEST_F(RtspReadTest, LiveStreamEndsAtTheSessionBoundWithACompleteFile) {
  // A live stream never ends by itself; with no stop request, only the session bound ends it.
  ReadOptions opts;
  opts.max_duration = std::chrono::seconds(2);
  testing::internal::CaptureStdout();
  const bool ok = Get_RTSP_Read(server_->Url("/h264"), "bounded.ts", opts);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  const FileCheck f = checkFile("bounded.ts", false);
  EXPECT_EQ(f.streams, std::vector<std::string>{"h264,video"});
  EXPECT_GE(f.packets, 5U);
  EXPECT_TRUE(f.decodes_cleanly) << f.decode_errors;
}

TEST_F(RtspReadTest, LiveStreamEndsAtItsByteBoundWithACompleteFile) {
  // No time bound and no stop request: only the bytes end it.
  ReadOptions opts;
  opts.max_bytes = 20000;
  testing::internal::CaptureStdout();
  const bool ok = Get_RTSP_Read(server_->Url("/h264"), "capped.ts", opts);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  // The access unit that crossed the bound, the writer's buffer and the trailer may follow.
  EXPECT_GE(fs::file_size("capped.ts"), 20000U);
  EXPECT_LE(fs::file_size("capped.ts"), 20000U + 64 * 1024);
  const FileCheck f = checkFile("capped.ts", false);
  EXPECT_EQ(f.streams, std::vector<std::string>{"h264,video"});
  EXPECT_TRUE(f.decodes_cleanly) << f.decode_errors;
}

TEST_F(RtspReadTest, AudioOnlyIsMediaNotFoundWithoutAFile) {
  std::string out;
  EXPECT_FALSE(recordFor(server_->Url("/audio"), "audio.ts", 10, &out));
  EXPECT_NE(out.find("Media not found\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists("audio.ts"));
}

TEST_F(RtspReadTest, PrintsPerPacketLines) {
  std::string out;
  // Long enough for a random-access picture of each stream on a loaded machine (x265 starts slowly).
  ASSERT_TRUE(recordFor(server_->Url("/both"), "both.ts", 4, &out));
  EXPECT_NE(out.find("RTP packet from media {video 0 [H264]}\nInfo -> H264\n"), std::string::npos);
  EXPECT_NE(out.find("RTP packet from media {video 1 [H265]}\nInfo -> H265\nSaved TS packet"), std::string::npos);
  EXPECT_NE(out.find("Waiting for timestamp"), std::string::npos);
}

TEST_F(RtspReadTest, BadUrlsAndUnreachableServersFailWithTheirMessages) {
  // A port that refuses: bind one and close it again.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refused = "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ::close(s);

  struct Case {
    std::string url;
    const char* message;
  };
  const Case cases[] = {
      {"rtsp://", "Error parsing URL:"},
      {"rtsp://admin:s3cret@/path", "Error parsing URL:"},
      {"no scheme at all", "Error parsing URL:"},
      {"rtsp://bad host:554/x", "Error parsing URL:"},
      {"http://admin:s3cret@127.0.0.1:1/x", "Error starting RTSP client:"},
      {refused, "Error describing RTSP stream:"},
      {server_->Url("/no-such-mount", "admin:s3cret"), "Error describing RTSP stream:"},
      {server_->Url("/h264 with blanks", "admin:s3cret"), "Error describing RTSP stream:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out;
    EXPECT_FALSE(recordFor(c.url, "bad.ts", 10, &out));
    EXPECT_EQ(out.rfind(c.message, 0), 0U) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists("bad.ts"));
  }
}

TEST_F(RtspReadTest, SilentServerIsBoundedByTheConnectTimeout) {
  // Accepts the connection (the kernel does, from the backlog) and never answers.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ReadOptions opts;
  opts.connect_timeout = std::chrono::seconds(1);
  testing::internal::CaptureStdout();
  const bool ok = Get_RTSP_Read("rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", "silent.ts", opts);
  const std::string out = testing::internal::GetCapturedStdout();
  ::close(s);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.rfind("Error describing RTSP stream:", 0), 0U) << out;
}

TEST(RtspReadCredentialsTest, AuthenticatesWithAnAtAndABlankInThePasswordAndNeverPrintsIt) {
  support::ScopedWorkDir dir;
  support::RtspServer server({.user = "admin", .password = "p@ss w:rd"});
  ASSERT_TRUE(server.ok());
  std::string out;
  EXPECT_TRUE(recordFor(server.Url("/h264", "admin:p@ss w:rd"), "secure.ts", 4, &out));  // loaded machines
  EXPECT_EQ(checkFile("secure.ts", false).streams, std::vector<std::string>{"h264,video"});
  EXPECT_FALSE(recordFor(server.Url("/h264", "admin:wr0ngpass"), "denied.ts", 10, &out));
  EXPECT_EQ(out.rfind("Error describing RTSP stream:", 0), 0U) << out;
  EXPECT_NE(out.find("401"), std::string::npos) << out;
  EXPECT_EQ(out.find("wr0ngpass"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists("denied.ts"));
}

// A firewall between recorder and board that lets no RTP over UDP through: the reader waits the stall bound for
// it, sets the session up again over TCP and records; the next recording of that recorder asks for TCP at once.
TEST(RtspReadTransportTest, RecordsWhereRtpOverUdpNeverArrives) {
  support::ScopedWorkDir dir;
  support::RtspServer server({.drop_udp = true});
  ASSERT_TRUE(server.ok());
  ReadOptions opts;
  opts.stall_timeout = std::chrono::seconds(2);
  opts.max_bytes = 30000;  // ends each recording a few seconds after its first packet
  testing::internal::CaptureStdout();
  const bool first = Get_RTSP_Read(server.Url("/h264"), "first.ts", opts);
  const bool second = Get_RTSP_Read(server.Url("/h264"), "second.ts", opts);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (const char* file : {"first.ts", "second.ts"}) {
    SCOPED_TRACE(file);
    const FileCheck f = checkFile(file, false);
    EXPECT_EQ(f.streams, std::vector<std::string>{"h264,video"});
    EXPECT_GE(f.packets, 10U);
    EXPECT_TRUE(f.first_is_key);
    EXPECT_TRUE(f.decodes_cleanly) << f.decode_errors;
  }
  EXPECT_EQ(server.Setups(), (std::vector<std::string>{"udp", "tcp", "tcp"}));
}

// The scripted server: broken descriptions and packets. The reader must end cleanly with the Part's result.
TEST(RtspReadBadInputTest, SurvivesBrokenServers) {
  struct Case {
    const char* scenario;
    bool result;
    const char* message;  // printed line expected ("" for none)
    bool file;            // a valid H.264 file expected
  };
  const Case cases[] = {
      {"garbage_sdp", false, "Media not found", false},
      {"no_video", false, "Media not found", false},
      {"huge_sdp", true, "", true},   // 1 MB of attributes before the video media
      {"empty_sps", true, "", true},  // an SPS of 0 bytes in the description; the stream carries its own
      {"bad_rtp", true, "", true},    // wrong sizes, missing fragments, sequence jumps, 0-byte SPS units
      {"stop_mid", true, "", true},   // the camera stops sending: the stall bound ends the session
  };
  support::ScopedWorkDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    support::RtspServer server({.scripted = c.scenario});
    ASSERT_TRUE(server.ok());
    ReadOptions opts;
    opts.stall_timeout = std::chrono::seconds(2);
    testing::internal::CaptureStdout();
    const bool ok = Get_RTSP_Read(server.Url("/cam"), "scripted.ts", opts);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.result) << out.substr(0, 2000);
    if (*c.message != 0) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out.substr(0, 2000);
    }
    EXPECT_EQ(fs::exists("scripted.ts"), c.file);
    if (c.file) {
      const FileCheck f = checkFile("scripted.ts", false);
      EXPECT_EQ(f.streams, std::vector<std::string>{"h264,video"});
      EXPECT_GE(f.packets, 5U);
      EXPECT_TRUE(f.dts_increasing);
    }
    fs::remove("scripted.ts");
  }
}

}  // namespace
}  // namespace rtspclient
