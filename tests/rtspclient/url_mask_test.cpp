// Credential masking and URL parsing.
#include "rtspclient/url_mask.h"

#include <gtest/gtest.h>

namespace rtspclient {
namespace {

TEST(UrlMaskTest, MasksCredentialsOfEveryUrlInAText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://admin:pw@10.0.0.5:554/Streaming/101", "rtsp://***:***@10.0.0.5:554/Streaming/101"},
      {"rtsp://admin@10.0.0.5/x", "rtsp://***@10.0.0.5/x"},
      {"rtsp://10.0.0.5/x?user=a@b", "rtsp://10.0.0.5/x?user=a@b"},   // an "@" after the path is no credential
      {"rtsp://admin:p@ss@10.0.0.5/x", "rtsp://***:***@10.0.0.5/x"},  // an unescaped "@" in the password
      {"from 'rtsp://u:p@h/a': 401, then rtsp://v:q@g/b", "from 'rtsp://***:***@h/a': 401, then rtsp://***:***@g/b"},
      {"no url here", "no url here"},
      {"rtsp://", "rtsp://"},
      {"ffmpeg -i RTSP://u:p@h", "ffmpeg -i RTSP://***:***@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURLs(c.in), c.out) << c.in;
  }
}

TEST(UrlMaskTest, MaskerHidesTheKnownCredentialsEverywhere) {
  const UrlMasker mask("rtsp://admin:p@ss w:rd%21@127.0.0.1:554/x");
  // A blank in the password splits the URL for a generic scan; the known credentials are still hidden, raw and
  // decoded, also outside any URL.
  const std::string out = mask(
      "Input from 'rtsp://admin:p@ss w:rd%21@127.0.0.1:554/x'\n"
      "auth user=admin password=p@ss w:rd!\n");
  EXPECT_EQ(out.find("p@ss"), std::string::npos) << out;
  EXPECT_EQ(out.find("w:rd"), std::string::npos) << out;
  EXPECT_NE(out.find("rtsp://***:***@127.0.0.1:554/x"), std::string::npos) << out;
  // A URL without credentials changes nothing.
  EXPECT_EQ(UrlMasker("rtsp://h/x")("ffmpeg -i rtsp://h/x"), "ffmpeg -i rtsp://h/x");
}

TEST(UrlMaskTest, ParsesUrlsAndRejectsBadOnes) {
  UrlParts p;
  std::string error;
  ASSERT_TRUE(ParseURL("RTSP://admin:p@ss@[::1]:8554/cam?x=1", p, error)) << error;
  EXPECT_EQ(p.scheme, "rtsp");
  EXPECT_EQ(p.userinfo, "admin:p@ss");
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, "8554");
  EXPECT_EQ(p.rest, "/cam?x=1");

  struct Bad {
    const char* url;
    const char* error;
  };
  const Bad bad[] = {
      {"", "missing protocol scheme"},
      {"//host/x", "missing protocol scheme"},
      {"rtsp://", "missing host"},
      {"rtsp://admin:secret@/x", "missing host"},
      {"rtsp://ho st/x", "invalid character \" \" in host name"},
      {"rtsp://admin:secret@host:55a4/x", "invalid port"},
      {"rtsp://[::1/x", "missing ']'"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    EXPECT_FALSE(ParseURL(b.url, p, error));
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  EXPECT_EQ(EscapeURLBlanks("rtsp://u:a b@h/c d\t"), "rtsp://u:a%20b@h/c%20d%09");
}

}  // namespace
}  // namespace rtspclient
