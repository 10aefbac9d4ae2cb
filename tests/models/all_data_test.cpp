// The all_data message, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/global_var.h"
#include "models/record_json.h"

namespace {

class AllDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(AllDataTest, FreshRecordHasZeroValuesNullCamerasAndTwoSensors) {
  models::RespAllData r;
  r.Cmd = "all_data";
  std::string out;
  ASSERT_TRUE(models::EncodeAllData(r, out));
  EXPECT_EQ(out,
            R"({"cmd":"all_data","data":{"ctl":{"cpu_temp":"","cpu_load":"","cpu_avg":"","sys_load":"","uptime":"",)"
            R"("memory":"","zram":"","disk":"","ip":"","tz":"","dt":"","mid":"","name":"","siteid":0,"os":"",)"
            R"("aarch":"","verbin":""},"ups":{"dt":"0001-01-01T00:00:00Z","q1":"","f":"","req_ctl":0,)"
            R"("req_dt":"0001-01-01T00:00:00Z","alarm":0,"low_bat":0,"bat_fail":0,"util_fail":0,"bypass":0,)"
            R"("ups_on":0,"ups_fail":0,"intest":0,"turned_off":0,"beep_on":0,"overload":0,"model":"",)"
            R"("stream":{"in_volt":"","in_fault":"","in_freq":"","out_volt":"","out_cur":"","bat_lvl":"",)"
            R"("bat_percent":0,"temp":""}},"nvr":{"dt":"0001-01-01T00:00:00Z","device":{"model":"","firmware":""},)"
            R"("network":{"ip":"","subnet":"","dns1":"","dns2":""},"storage":{"capacity":0,"free":0,"status":"",)"
            R"("overwrite":""},"systime":{"dt":"","df":"","tz":""},"ntp":{"enable":false,"server":"","port":"",)"
            R"("interval":""},"cam":null,"cam_status":0},"sensors":[{"name":"","value":""},{"name":"","value":""}]}})");
}

TEST_F(AllDataTest, SiteIdCamerasEscapesAndTimes) {
  models::RespAllData r;
  r.Cmd = "all_data";
  r.Data.MainCtl.SiteID = 123;
  r.Data.UPSData.Q1 = "(<220.0 & >)";
  r.Data.UPSData.Dt = models::Time::At(std::chrono::system_clock::time_point(std::chrono::seconds(1714668652)) +
                                       std::chrono::microseconds(41736));
  r.Data.NVRData.CamInfo = std::vector<models::ChannelResult>{{1, "CH1", "Online"}, {2, "CH2", "Offline"}};
  r.Data.NVRData.CamInfoStatus = 1;
  std::string out;
  ASSERT_TRUE(models::EncodeAllData(r, out));
  EXPECT_NE(out.find(R"("siteid":123,)"), std::string::npos);
  EXPECT_NE(out.find(R"x("q1":"(\u003c220.0 \u0026 \u003e)")x"), std::string::npos);
  EXPECT_NE(out.find(R"("ups":{"dt":"2024-05-02T16:50:52.041736Z")"), std::string::npos);
  EXPECT_NE(out.find(R"("cam":[{"id":1,"channel":"CH1","status":"Online"},{"id":2,"channel":"CH2","status":"Offline"}],"cam_status":1)"),
            std::string::npos);
}

TEST_F(AllDataTest, NanSiteIdFailsToEncode) {
  models::RespAllData r;
  r.Data.MainCtl.SiteID = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  EXPECT_FALSE(models::EncodeAllData(r, out));
}

}  // namespace
