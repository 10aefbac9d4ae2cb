// The site lookup against the backend stand-in: what it stores, what it prints, and the answers it must survive
// without changing anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api.h"
#include "api/backend_test.h"

namespace {

using apitest::BackendTest;
using support::FakeReply;

// InitApiGetData takes no machine id, so the last segment has to equal the local.mac-id in the
// configuration of the fixture; with another id the answers registered for this path would not
// match.
constexpr const char* kSitePath = "/api/v1/sites/mid/0a1b2c3d4e";

// The second record (id 99) and the unknown member "extra" are there to be ignored. The nvr brand
// is in mixed case because it is stored in lower case, while the ups brand is expected back
// exactly as written.
const char* kGoodSite = R"({"data":[{
  "id": 12, "asu": "s3cr3t-sudo", "creds_nvr_ip": "10.0.0.5", "creds_nvr_username": "admin",
  "creds_nvr_password": "nvr-pass", "creds_nvr_url_login": "http://10.0.0.5/login",
  "nvr": {"brand_nama": "HikVision"}, "ups": {"brand_nama": "ICA SE3100"}, "extra": [1,2]
 }, {"id": 99}]})";

class SiteLookupTest : public BackendTest {
 protected:
  // The lambda returns by value, so the test holds a copy and not a reference into the shared
  // state after With has returned.
  std::string Asu() {
    return models::State().With([](models::Shared& s) { return s.My_CtlSecret.Asu; });
  }
  // The lookup stores the site id twice, here in the shared status data and in the configuration
  // as monstats.site-id. Tests compare both, so a change to one of the writes alone is noticed.
  double StatusSiteId() {
    return models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.MainCtl.SiteID; });
  }
};

TEST_F(SiteLookupTest, StoresTheFirstSiteRecordAndWritesTheConfiguration) {
  backend_.On("GET", kSitePath, FakeReply::Json(kGoodSite));
  // Each capture has to be ended by GetCapturedStdout before another one starts, as gtest allows
  // one stdout capture at a time.
  testing::internal::CaptureStdout();
  EXPECT_EQ(api::InitApiGetData(), "");
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(backend_.RequestCount(), 1u);
  const auto req = backend_.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, kSitePath);
  EXPECT_FALSE(req.HasHeader("Cookie"));
  EXPECT_FALSE(req.HasHeader("Authorization"));

  auto& cfg = setting::Config();
  // The JSON number 12 has to read back both as a number and as the text "12", not "12.0" or
  // "12.000000".
  EXPECT_EQ(cfg.GetFloat("monstats.site-id"), 12.0);
  EXPECT_EQ(cfg.GetString("monstats.site-id"), "12");
  EXPECT_EQ(cfg.GetString("monstats.nvr.ip"), "10.0.0.5");
  EXPECT_EQ(cfg.GetString("monstats.nvr.username"), "admin");
  EXPECT_EQ(cfg.GetString("monstats.nvr.password"), "nvr-pass");
  // One member, creds_nvr_url_login, fills both the login address and the base address.
  EXPECT_EQ(cfg.GetString("monstats.nvr.login-url"), "http://10.0.0.5/login");
  EXPECT_EQ(cfg.GetString("monstats.nvr.base-url"), "http://10.0.0.5/login");
  EXPECT_EQ(cfg.GetString("monstats.nvr.tipe"), "hikvision");
  EXPECT_EQ(cfg.GetString("monstats.ups.model"), "ICA SE3100");
  EXPECT_EQ(Asu(), "s3cr3t-sudo");
  EXPECT_EQ(StatusSiteId(), 12.0);
  EXPECT_EQ(out.find("not found"), std::string::npos);

  // The privileged-command password stays in memory: not in the file, not in the log, not on standard output.
  const std::string file = support::ReadFile("config.yml");
  // Shows that the stored values did reach the file; without it the next check would also pass on
  // an empty file.
  EXPECT_NE(file.find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(file.find("s3cr3t-sudo"), std::string::npos);
  EXPECT_EQ(Log().find("s3cr3t-sudo"), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t-sudo"), std::string::npos);
}

TEST_F(SiteLookupTest, RecordWithoutNvrOrUpsStillStoresTheRest) {
  // A text and a null both count as "not a map", so each prints its own message while the flat
  // members next to them are still stored.
  backend_.On("GET", kSitePath,
              FakeReply::Json(R"({"data":[{"id":5,"creds_nvr_ip":"10.1.1.1","nvr":"hik","ups":null}]})"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(api::InitApiGetData(), "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("nvr object not found or not a map\n"), std::string::npos);
  EXPECT_NE(out.find("ups object not found or not a map\n"), std::string::npos);
  EXPECT_EQ(setting::Config().GetString("monstats.site-id"), "5");
  EXPECT_EQ(setting::Config().GetString("monstats.nvr.ip"), "10.1.1.1");
  EXPECT_EQ(setting::Config().GetString("monstats.nvr.username"), "");
  // Without an nvr object the key stays unset, whereas a missing creds member such as the username
  // reads as an empty text.
  EXPECT_FALSE(setting::Config().IsSet("monstats.nvr.tipe"));
  EXPECT_TRUE(std::filesystem::exists("config.yml"));
}

// Members of the wrong type read as empty texts or 0; the record is still used.
TEST_F(SiteLookupTest, MembersOfTheWrongTypeReadAsEmpty) {
  struct Case {
    const char* name;
    std::string body;
    double siteId;
    std::string nvrTipe;
  };
  // Already in lower case, so the stored brand can be compared with it unchanged.
  const std::string mb(1 << 20, 'a');
  const std::vector<Case> cases = {
      {"string id", R"({"data":[{"id":"12","nvr":{"brand_nama":7}}]})", 0, ""},
      {"negative id", R"({"data":[{"id":-3,"nvr":{"brand_nama":"SPC"}}]})", -3, "spc"},
      {"fractional id", R"({"data":[{"id":2.5,"nvr":{"brand_nama":"Huawei"}}]})", 2.5, "huawei"},
      {"huge id", R"({"data":[{"id":1e300,"nvr":{}}]})", 1e300, ""},
      {"megabyte texts", R"({"data":[{"id":1,"creds_nvr_ip":")" + mb + R"(","nvr":{"brand_nama":")" + mb + R"("}}]})",
       1, mb},
  };
  // The configuration carries over from case to case. "huge id" has an nvr object without a brand
  // and follows "huawei", so its empty nvrTipe also proves that an older value is overwritten and
  // not left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("GET", kSitePath, FakeReply::Json(c.body));
    testing::internal::CaptureStdout();
    EXPECT_EQ(api::InitApiGetData(), "");
    // The text is dropped, but the call is needed to end the capture before the next round starts
    // one.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(setting::Config().GetFloat("monstats.site-id"), c.siteId);
    EXPECT_EQ(StatusSiteId(), c.siteId);
    EXPECT_EQ(setting::Config().GetString("monstats.nvr.tipe"), c.nvrTipe);
  }
}

TEST_F(SiteLookupTest, UnusableAnswersChangeNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* printed;  // on standard output, or "" when logged as an error
    const char* logged;
  };
  // Two kinds of refusal: an answer that is no JSON object or breaks off is logged as an error,
  // while an object without a usable first record only prints a message. The first case fails
  // because of its text, not because of its status 502.
  const std::vector<Case> cases = {
      {"not JSON", FakeReply::Text("<html>502 Bad Gateway</html>", "text/html", 502), "", "Error:"},
      {"garbage", FakeReply::Garbage(), "", "Error:"},
      {"a list", FakeReply::Json("[1,2]"), "", "Error:"},
      {"data not a list", FakeReply::Json(R"({"data":{"id":1}})"), "Data array not found or empty\n", ""},
      {"data missing", FakeReply::Json(R"({"message":"unknown"})"), "Data array not found or empty\n", ""},
      {"data empty", FakeReply::Json(R"({"data":[]})"), "Data array not found or empty\n", ""},
      {"first element not an object", FakeReply::Json(R"({"data":[12,{"id":1}]})"), "Data array not found or empty\n",
       ""},
      {"cut off answer", FakeReply::ResetMidBody(R"({"data":[{"id":1,"creds_nvr_password":"nvr-)", 4096), "",
       "Error reading response:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: if a refused answer stored even an empty address, the comparison below would
    // fail.
    setting::Config().Set("monstats.nvr.ip", std::string("keep-me"));
    // Removed after the Set above and before the lookup, so a file found at the end of the round
    // can only have been written by the lookup.
    std::filesystem::remove("config.yml");
    backend_.On("GET", kSitePath, c.reply);
    testing::internal::CaptureStdout();
    EXPECT_NE(api::InitApiGetData(), "");
    const std::string out = testing::internal::GetCapturedStdout();
    if (*c.printed != '\0') {
      EXPECT_EQ(out, c.printed);
    }
    if (*c.logged != '\0') {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    EXPECT_EQ(setting::Config().GetString("monstats.nvr.ip"), "keep-me");
    EXPECT_FALSE(setting::Config().IsSet("monstats.site-id"));
    EXPECT_FALSE(std::filesystem::exists("config.yml"));
    EXPECT_EQ(Asu(), "");
  }
  // A cut-off answer never has its text (here part of a password) quoted in the log.
  EXPECT_EQ(Log().find("nvr-"), std::string::npos);
}

TEST_F(SiteLookupTest, NoRequestWithoutLinkOrMachineId) {
  // The answer is a usable one on purpose: a request that got past the guard would succeed and set
  // monstats.site-id, which the last check would show.
  backend_.On("GET", "*", FakeReply::Json(kGoodSite));
  apitest::SetLink(false);
  EXPECT_EQ(api::InitApiGetData(), "no internet");
  // This line is written by InitApiGetData; GetSitesByMID returns the same error without logging.
  EXPECT_NE(Log().find("error : no internet"), std::string::npos);

  apitest::SetLink(true);
  // With the link up again, the empty machine id alone has to stop the request, and it is reported
  // with the same "no internet" text.
  setting::Config().Set("local.mac-id", std::string(""));
  EXPECT_EQ(api::GetSitesByMID("").error, "no internet");
  EXPECT_EQ(api::InitApiGetData(), "no internet");

  EXPECT_EQ(backend_.RequestCount(), 0u);
  EXPECT_FALSE(setting::Config().IsSet("monstats.site-id"));
}

}  // namespace
