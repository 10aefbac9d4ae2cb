// Routing of accepted lines: sensor slots, UPS answers to their decoders, unknown answers printed.
#include <gtest/gtest.h>

#include <string>

#include "models/global_var.h"
#include "pack_serial/line_protocol.h"
#include "pack_serial/seams.h"
#include "pack_ups/decode.h"
#include "pack_ups/seams.h"
#include "pack_ups/ups_reports.h"

namespace {

// Held as its own string because a hex escape takes every hex digit that follows it: written in
// one literal, the "C" after the sign would be read as part of "\xB0".
const std::string kDeg = "\xC2\xB0";

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state outlives a single test, so a value left by an earlier test would otherwise satisfy
    // or spoil the checks on slots and UPS fields here.
    models::State().Reset();
    pack_ups::ResetDecoderForTest();
    pack_serial::ResetReassemblyForTest();
  }
  void TearDown() override { pack_serial::ResetReassemblyForTest(); }
  // Returns a copy of the state at the moment of the call. Call it again after each parse, since a
  // value kept from before does not change.
  static models::AllData Data() { return models::State().Snapshot().My_RespAllData.Data; }
  support::UpsReports reports_;
};

struct SensorRow {
  std::string line;
  std::string temp;  // value of slot 0 afterwards
  std::string humi;  // value of slot 1 afterwards
};

// The rows share one state with no reset between them, so each expects what all rows before it
// left behind, and their order matters. Fractions are cut, not rounded: 27.5 is stored as "27" and
// 61.2 as "61". The 21-digit temperature comes out digit for digit, which a 64-bit integer could
// not hold.
TEST_F(ParseTest, SensorLines) {
  const SensorRow rows[] = {
      {"SENSOR#TEMP#27.5" + kDeg + "C", "27 " + kDeg + "C", ""},
      {"SENSOR#HUMI#61.2%", "27 " + kDeg + "C", "61 %"},
      {"SENSOR#HUMI#100%", "27 " + kDeg + "C", "100 %"},
      {"SENSOR#TEMP#ERROR", "27 " + kDeg + "C", "100 %"},  // a failed sensor keeps its last reading
      {"SENSOR#HUMI#error", "27 " + kDeg + "C", "100 %"},
      {"SENSOR#TEMP#", "27 " + kDeg + "C", "100 %"},
      {"SENSOR#?#12", "27 " + kDeg + "C", "100 %"},
      {"SENSOR#PRES#12", "27 " + kDeg + "C", "100 %"},
      {"SENSOR#temp#31" + kDeg + "C#extra", "31 " + kDeg + "C", "100 %"},
      {"  SENSOR#TEMP#999999999999999999999" + kDeg + "C\r\n", "999999999999999999999 " + kDeg + "C", "100 %"},
      {"ATM#INFO-ELSE", "999999999999999999999 " + kDeg + "C", "100 %"},
  };
  for (const auto& r : rows) {
    pack_serial::ParseFromSerial(r.line);
    const auto d = Data();
    EXPECT_EQ(d.Sensors[0].Value, r.temp) << r.line;
    EXPECT_EQ(d.Sensors[1].Value, r.humi) << r.line;
  }
  EXPECT_EQ(Data().Sensors[0].Name, "area_temp");
  EXPECT_EQ(Data().Sensors[1].Name, "area_humi");
}

TEST_F(ParseTest, UpsLinesReachTheirDecoders) {
  // The rating goes first because the notification raised by the status line below quotes its
  // third field, 24.00, as the battery value.
  pack_serial::ParseFromSerial("UPS#F##230.0 004 24.00 50.0");
  pack_serial::ParseFromSerial("UPS#I##ACME LINE-1000 V1.2");
  pack_serial::ParseFromSerial("UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");
  const auto u = Data().UPSData;
  // The second "#" of the rating and identity lines and the "(" of the status line are not part of
  // the stored text.
  EXPECT_EQ(u.F, "230.0 004 24.00 50.0");
  EXPECT_EQ(u.Model, "ACME LINE-1000 V1.2");
  EXPECT_EQ(u.Q1, "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");
  // Three lines give one notification: only the status answer reports, while rating and identity
  // just fill their fields.
  ASSERT_EQ(reports_.Notifs().size(), 1u);
  EXPECT_EQ(reports_.Notifs()[0].battery, "24.00");
}

TEST_F(ParseTest, UnknownAnswersArePrinted) {
  testing::internal::CaptureStdout();
  pack_serial::ParseFromSerial("UPS#?#NAK");
  pack_serial::ParseFromSerial("UPS#q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");  // kinds are exact
  // An answer with nothing after the prefix prints nothing, so the expected output holds two lines
  // for three calls.
  pack_serial::SetUpsdRes("UPS#");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "RES UPS: UPS#?#NAK\n"
            "RES UPS: UPS#q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001\n");
  EXPECT_TRUE(Data().UPSData.Q1.empty());
}

// The package's own reassembly feeds the router: a line cut between two chunks lands whole.
TEST_F(ParseTest, ChunksThroughThePackageReassembly) {
  pack_serial::RawSerialToQuorvex("SENSOR#TEMP#27");
  // The slot is still empty because "27" without its unit is not yet a whole reading. Taking it
  // early would leave ".5" and the unit stranded in the next chunk.
  EXPECT_EQ(Data().Sensors[0].Value, "");
  pack_serial::RawSerialToQuorvex(".5" + kDeg + "C\r\nUPS#F##230.0 004 24.00 50.0\r\n");
  EXPECT_EQ(Data().Sensors[0].Value, "27 " + kDeg + "C");
  EXPECT_EQ(Data().UPSData.F, "230.0 004 24.00 50.0");
}

}  // namespace
