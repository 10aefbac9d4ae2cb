// The all_data message, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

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
            R"("memory":"","zram":"","disk":"","ip":"","tz":"","dt":"0001-01-01T00:00:00Z","mid":"","name":"",)"
            R"("siteid":0,"os":"",)"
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
  EXPECT_NE(
      out.find(
          R"("cam":[{"id":1,"channel":"CH1","status":"Online"},{"id":2,"channel":"CH2","status":"Offline"}],"cam_status":1)"),
      std::string::npos);
}

// A fully filled record in a zone east of UTC: every key in table order, times with their offset and trimmed
// fraction, a whole site id without fraction, the three channels in poll order.
TEST_F(AllDataTest, FilledRecordExactBytes) {
  ::setenv("TZ", "WIB-7", 1);
  ::tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714668652));
  models::RespAllData r;
  r.Cmd = "all_data";
  auto& c = r.Data.MainCtl;
  c = {"45.2 C",
       "3.5%",
       "0.10 0.20 0.30",
       "4%",
       "1 day",
       "200/1000 MB",
       "10/500 MB",
       "3.1/14 GB",
       "10.0.0.5",
       "WIB",
       models::Time::At(t + std::chrono::microseconds(250)),
       "abc123",
       "ctl-01",
       123,
       "Linux",
       "aarch64",
       "1.0.0"};
  auto& u = r.Data.UPSData;
  u.Dt = models::Time::At(t + std::chrono::milliseconds(500));
  u.Q1 = "(220.0 220.0 219.0 013 50.0 13.6 30.0 00001001";
  u.F = "#220.0 003 12.00 50.0";
  u.CtlReq = 1;
  u.LastUpdateData = models::Time::At(t);
  u.UPSOn = 1;
  u.BeeperOn = 1;
  u.Model = "Smart & <Safe>";
  u.Stream = {"220.0", "220.0", "50.0", "219.0", "013", "13.6", 100, "30.0"};
  auto& n = r.Data.NVRData;
  n.Dt = models::Time::At(t + std::chrono::nanoseconds(120));
  n.DeviceInfo = {"DS-7608", "V4.1"};
  n.NetworkInfo = {"10.0.0.9", "255.255.255.0", "8.8.8.8", ""};
  n.StorageInfo = {1907729, 52000, "ok", "true"};
  n.SystemTime = {"2024-05-02T23:50:52+07:00", "MM-dd-yyyy", "CST-7:00:00"};
  n.NtpConfig = {true, "pool.ntp.org", "123", "60"};
  n.CamInfo = std::vector<models::ChannelResult>{{1, "Gate", "Online"}, {2, "ATM", "Offline"}, {3, "Room", "Online"}};
  n.CamInfoStatus = 2;
  r.Data.Sensors[0] = {"temperature", "27.5"};
  r.Data.Sensors[1] = {"humidity", "60"};
  std::string out;
  ASSERT_TRUE(models::EncodeAllData(r, out));
  EXPECT_EQ(out, R"({"cmd":"all_data","data":{"ctl":{"cpu_temp":"45.2 C","cpu_load":"3.5%","cpu_avg":"0.10 0.20 0.30",)"
                 R"("sys_load":"4%","uptime":"1 day","memory":"200/1000 MB","zram":"10/500 MB","disk":"3.1/14 GB",)"
                 R"("ip":"10.0.0.5","tz":"WIB","dt":"2024-05-02T23:50:52.00025+07:00","mid":"abc123","name":"ctl-01",)"
                 R"("siteid":123,)"
                 R"("os":"Linux","aarch":"aarch64","verbin":"1.0.0"},"ups":{"dt":"2024-05-02T23:50:52.5+07:00",)"
                 R"("q1":"(220.0 220.0 219.0 013 50.0 13.6 30.0 00001001","f":"#220.0 003 12.00 50.0","req_ctl":1,)"
                 R"("req_dt":"2024-05-02T23:50:52+07:00","alarm":0,"low_bat":0,"bat_fail":0,"util_fail":0,"bypass":0,)"
                 R"("ups_on":1,"ups_fail":0,"intest":0,"turned_off":0,"beep_on":1,"overload":0,)"
                 R"("model":"Smart \u0026 \u003cSafe\u003e","stream":{"in_volt":"220.0","in_fault":"220.0",)"
                 R"("in_freq":"50.0","out_volt":"219.0","out_cur":"013","bat_lvl":"13.6","bat_percent":100,)"
                 R"("temp":"30.0"}},"nvr":{"dt":"2024-05-02T23:50:52.00000012+07:00",)"
                 R"("device":{"model":"DS-7608","firmware":"V4.1"},)"
                 R"("network":{"ip":"10.0.0.9","subnet":"255.255.255.0","dns1":"8.8.8.8","dns2":""},)"
                 R"("storage":{"capacity":1907729,"free":52000,"status":"ok","overwrite":"true"},)"
                 R"("systime":{"dt":"2024-05-02T23:50:52+07:00","df":"MM-dd-yyyy","tz":"CST-7:00:00"},)"
                 R"("ntp":{"enable":true,"server":"pool.ntp.org","port":"123","interval":"60"},)"
                 R"("cam":[{"id":1,"channel":"Gate","status":"Online"},{"id":2,"channel":"ATM","status":"Offline"},)"
                 R"({"id":3,"channel":"Room","status":"Online"}],"cam_status":2},)"
                 R"("sensors":[{"name":"temperature","value":"27.5"},{"name":"humidity","value":"60"}]}})");
}

TEST_F(AllDataTest, SiteIdAsANumber) {
  const struct {
    double id;
    const char* want;
  } cases[] = {
      {0, R"("siteid":0,)"}, {123, R"("siteid":123,)"}, {123.5, R"("siteid":123.5,)"}, {1e21, R"("siteid":1e+21,)"}};
  for (const auto& c : cases) {
    models::RespAllData r;
    r.Data.MainCtl.SiteID = c.id;
    std::string out;
    ASSERT_TRUE(models::EncodeAllData(r, out));
    EXPECT_NE(out.find(c.want), std::string::npos) << c.want;
  }
}

// The JSON-log form of the two logged records: same keys, members in alphabetical order at every level.
TEST_F(AllDataTest, JsonLogFormIsAlphabetical) {
  models::UPSDataInfo u;
  u.Q1 = "<1>";
  u.AlarmGeneral = 1;
  u.Stream.BatteryPercentage = 75;
  encoding::JsonWriter w;
  models::WriteUPSDataInfo(w, u, models::MemberOrder::Alphabetical);
  EXPECT_EQ(w.str(), R"({"alarm":1,"bat_fail":0,"beep_on":0,"bypass":0,"dt":"0001-01-01T00:00:00Z","f":"","intest":0,)"
                     R"("low_bat":0,"model":"","overload":0,"q1":"\u003c1\u003e","req_ctl":0,)"
                     R"("req_dt":"0001-01-01T00:00:00Z","stream":{"bat_lvl":"","bat_percent":75,"in_fault":"",)"
                     R"("in_freq":"","in_volt":"","out_cur":"","out_volt":"","temp":""},"turned_off":0,"ups_fail":0,)"
                     R"("ups_on":0,"util_fail":0})");

  models::MainControllerData c;
  c.SiteID = 7;
  encoding::JsonWriter w2;
  models::WriteMainControllerData(w2, c, models::MemberOrder::Alphabetical);
  EXPECT_EQ(w2.str(),
            R"({"aarch":"","cpu_avg":"","cpu_load":"","cpu_temp":"","disk":"","dt":"0001-01-01T00:00:00Z","ip":"",)"
            R"("memory":"",)"
            R"("mid":"","name":"","os":"","siteid":7,"sys_load":"","tz":"","uptime":"","verbin":"","zram":""})");
}

TEST_F(AllDataTest, NanSiteIdFailsToEncode) {
  models::RespAllData r;
  r.Data.MainCtl.SiteID = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  EXPECT_FALSE(models::EncodeAllData(r, out));
}

}  // namespace
