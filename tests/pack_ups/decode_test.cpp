// UPS answer decoding: flags, messages, percentage, and what is reported for each status answer.
#include "pack_ups/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/global_var.h"
#include "pack_ups/seams.h"
#include "pack_ups/ups_reports.h"

namespace {

using support::UpsNotif;

// The decoder judges an answer against the one before it, so both the shared record and the
// decoder's own memory start afresh for each test. Otherwise the first answer of a test would be
// compared with the last one of another.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::State().Reset();
    pack_ups::ResetDecoderForTest();
  }
  static models::UPSDataInfo Ups() { return models::State().Snapshot().My_RespAllData.Data.UPSData; }
  support::UpsReports reports_;
};

// The quiet baseline: voltages above 200, temperature below 40, a full battery, and status bits
// that set UPSOn and BeeperOn only.
constexpr const char* kBase = "(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001";

// Builds a status answer from the fields that can raise a message and fixes the rest: fault
// voltage 229.0, current 012, frequency 50.0. With "229.0", "230.0", "2.25", "31.0" and "00001001"
// it gives exactly kBase.
std::string status(const std::string& inV, const std::string& outV, const std::string& bat, const std::string& temp,
                   const std::string& bits) {
  return "(" + inV + " 229.0 " + outV + " 012 50.0 " + bat + " " + temp + " " + bits;
}

// One status answer and what it must report.
struct Step {
  std::string payload;
  std::string msg;  // message of the notification
  // 0 goes with a warning message and 1 with an empty one. An empty message means that nothing new
  // went wrong, not that all is well.
  int state;        // its status
  bool published;   // forced publication before it
};

// The steps of a case run on one decoder memory, so the outcome of a step depends on those before
// it.
struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

class DecodeSequenceTest : public DecodeTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(DecodeSequenceTest, ReportsEachAnswer) {
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    // Cleared before each answer, so the counts below belong to this step alone.
    reports_.Clear();
    const pack_ups::Result r = pack_ups::SetUpsData(s.payload);
    EXPECT_TRUE(r.ok()) << r.error;
    const auto notifs = reports_.Notifs();
    // Even an answer with nothing to tell sends one notification; it just carries an empty
    // message.
    ASSERT_EQ(notifs.size(), 1u) << "step " << i;
    EXPECT_EQ(notifs[0].msg, s.msg) << "step " << i;
    EXPECT_EQ(notifs[0].state, s.state) << "step " << i;
    // The notification carries the status text as stored, without the leading "(".
    EXPECT_EQ(notifs[0].q1, Ups().Q1) << "step " << i;
    EXPECT_EQ(reports_.Publishes(), s.published ? 1 : 0) << "step " << i;
  }
}

// Messages follow changes, not conditions. In UtilityFailThenNormal the third answer repeats the
// failing one and yields "" and 1, because the flag did not rise again. Readings are compared as
// text: 180.0 twice is silent the second time, while 181.0 reports again although both are under
// 200. One message is sent per answer, so when several rows apply the last one in the table is
// kept: bits 11001001 raise utility fail and low battery, and only low battery is reported.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeSequenceTest,
    ::testing::Values(
        // The first answer only fills the record; flags rising from 0 still force a publication.
        SequenceCase{"FirstAnswer", {{kBase, "", 1, true}}},
        SequenceCase{
            "UtilityFailThenNormal",
            {{kBase, "", 1, true},
             {status("229.0", "230.0", "2.25", "31.0", "10001001"), "UPS Lost Power (Utility Fail)<br>", 0, true},
             {status("229.0", "230.0", "2.25", "31.0", "10001001"), "", 1, false}}},
        SequenceCase{"LaterRowWins",
                     {{kBase, "", 1, true},
                      {status("229.0", "230.0", "2.25", "31.0", "11001001"), "UPS Battery Low Status<br>", 0, true}}},
        SequenceCase{"BypassShutdownFail",
                     {{status("229.0", "230.0", "2.25", "31.0", "00000000"), "", 1, false},
                      {status("229.0", "230.0", "2.25", "31.0", "00100000"), "UPS Bypass Mode On<br>", 0, true},
                      {status("229.0", "230.0", "2.25", "31.0", "00101000"), "UPS Shutdown Active<br>", 0, true},
                      {status("229.0", "230.0", "2.25", "31.0", "00111000"), "UPS Fail<br>", 0, true}}},
        // c6 = 1 forces UPSOn to 0, so c4 = 1 raises no shutdown message.
        SequenceCase{"C6OverridesUpsOn",
                     {{status("229.0", "230.0", "2.25", "31.0", "00000000"), "", 1, false},
                      {status("229.0", "230.0", "2.25", "31.0", "00001010"), "", 1, true}}},
        SequenceCase{
            "InputVoltageOnlyWhenTextMoves",
            {{kBase, "", 1, true},
             {status("180.0", "230.0", "2.25", "31.0", "00001001"), "UPS Input Voltage Under 200 V<br>", 0, true},
             {status("180.0", "230.0", "2.25", "31.0", "00001001"), "", 1, false},
             {status("181.0", "230.0", "2.25", "31.0", "00001001"), "UPS Input Voltage Under 200 V<br>", 0, true}}},
        SequenceCase{"OutputVoltageAndTemperature",
                     {{kBase, "", 1, true},
                      {status("229.0", "150.0", "2.25", "31.0", "00001001"), "UPS Output Voltage Under 200 V", 0, true},
                      {status("229.0", "150.0", "2.25", "41.5", "00001001"),
                       "UPS Temperature Over 40 \xC2\xB0"
                       "C",
                       0, true}}},
        SequenceCase{"BatteryUnder50",
                     {{kBase, "", 1, true},
                      {status("229.0", "230.0", "1.40", "31.0", "00001001"), "UPS Battery Capacity Under 50%", 0, true},
                      {status("229.0", "230.0", "1.40", "31.0", "00001001"), "", 1, false}}},
        // Utility fail and low input voltage in one answer: the voltage row comes later in the table.
        SequenceCase{
            "VoltageAfterFlag",
            {{kBase, "", 1, true},
             {status("170.0", "230.0", "2.25", "31.0", "10001001"), "UPS Input Voltage Under 200 V<br>", 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeTest, FirstAnswerFillsTheRecord) {
  // The rating is decoded first because it supplies the 24.00 that the notification of the status
  // answer carries as its battery value.
  pack_ups::SetUpsRated("#230.0 004 24.00 50.0");
  ASSERT_TRUE(pack_ups::SetUpsData(kBase).ok());
  const auto u = Ups();
  EXPECT_EQ(u.Q1, "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");
  // With bits 00001001 the fifth digit turns UPSOn on and the eighth turns BeeperOn on.
  EXPECT_EQ(u.UPSOn, 1);
  EXPECT_EQ(u.AlarmGeneral, 1);
  EXPECT_EQ(u.BeeperOn, 1);
  EXPECT_EQ(u.UtilityFail, 0);
  // The percentage is worked out from the 2.25 in the sixth field; readings from 2.22 upwards
  // count as full.
  EXPECT_EQ(u.Stream.BatteryPercentage, 100);
  // The stream fields keep the text of the answer as received, so "012" keeps its leading zero.
  EXPECT_EQ(u.Stream.InputVoltage, "229.0");
  EXPECT_EQ(u.Stream.InputFaultVoltage, "229.0");
  EXPECT_EQ(u.Stream.OutputVoltage, "230.0");
  EXPECT_EQ(u.Stream.OutputCurrent, "012");
  EXPECT_EQ(u.Stream.InputFrequency, "50.0");
  EXPECT_EQ(u.Stream.Temperature, "31.0");
  EXPECT_FALSE(u.LastUpdateData.IsZero());
  EXPECT_FALSE(u.Dt.IsZero());
  EXPECT_EQ(u.TestInProgress, 0);
  EXPECT_EQ(reports_.Notifs().at(0), (UpsNotif{"", 1, u.Q1, "24.00"}));
}

// Digits are not limited to 0 and 1. In fourth place 1 means UPSFail, 2 means Overload and 3
// neither. In fifth place 2 sets both UPSOn and BatteryFail, and 3 sets BatteryFail alone. A first
// digit of 2 is stored as 2 and raises no general alarm. The rows share one record, so each also
// shows that flags set by the row before are cleared.
TEST_F(DecodeTest, StatusBitTable) {
  struct Row {
    const char* bits;
    int64_t utilityFail, lowBat, bypass, upsFail, overload, upsOn, batteryFail, beeper, alarm;
  };
  const Row rows[] = {
      {"00000000", 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"00010000", 0, 0, 0, 1, 0, 0, 0, 0, 1},
      {"00020000", 0, 0, 0, 0, 1, 0, 0, 0, 1}, {"00030000", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"00002000", 0, 0, 0, 0, 0, 1, 1, 0, 1}, {"00003000", 0, 0, 0, 0, 0, 0, 1, 0, 1},
      {"00001010", 0, 0, 0, 0, 0, 0, 0, 0, 1}, {"11100001", 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {"20000000", 2, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(pack_ups::SetUpsData(status("229.0", "230.0", "2.25", "31.0", r.bits)).ok());
    const auto u = Ups();
    // All nine flags are compared at once, so a failure shows the whole decoded row beside the
    // expected one.
    EXPECT_EQ((std::vector<int64_t>{u.UtilityFail, u.LowBat, u.Bypass, u.UPSFail, u.Overload, u.UPSOn, u.BatteryFail,
                                    u.BeeperOn, u.AlarmGeneral}),
              (std::vector<int64_t>{r.utilityFail, r.lowBat, r.bypass, r.upsFail, r.overload, r.upsOn, r.batteryFail,
                                    r.beeper, r.alarm}))
        << r.bits;
  }
}

TEST_F(DecodeTest, PayloadsWithoutTheStatusPatternChangeNothing) {
  const char* payloads[] = {
      "(229 229 230 012 50 2.25 31 00001001",                // integer voltages
      "(229.0 229.0 230.0 012 50.0 2.25 31.0 0000200",       // seven status bits
      "(229.0 229.0 230.0 012 50.0 2.25 31.0 0000A001",      // a letter among the bits
      "(--.- --.- 230.0 012 50.0 2.25 31.0 00001001",        // unknown readings
      "(229.0 229.0 230.0 012 50.0 2.25 00001001",           // seven fields
      "(229.0 229.0 230.0 012 50.0 2.25 31.0 1.0 00001001",  // nine fields
      "",
      "(((((",
  };
  for (const char* p : payloads) {
    const pack_ups::Result r = pack_ups::SetUpsData(p);
    // An answer that does not match the pattern is ignored, not treated as an error: the result is
    // ok, and only the missing reports and the untouched record show that nothing was decoded.
    EXPECT_TRUE(r.ok()) << p;
  }
  EXPECT_TRUE(reports_.Notifs().empty());
  EXPECT_EQ(reports_.Publishes(), 0);
  const auto u = Ups();
  EXPECT_TRUE(u.Q1.empty());
  EXPECT_TRUE(u.LastUpdateData.IsZero());
}

TEST_F(DecodeTest, NineStatusBitsDecodeTheFirstEight) {
  ASSERT_TRUE(pack_ups::SetUpsData("229.0   229.0 230.0 012 50.0 2.25 31.0 000010011").ok());  // no "(" either
  // Runs of blanks shrink to one and the ninth digit is dropped, so 000010011 is stored as
  // 00001001.
  EXPECT_EQ(Ups().Q1, "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");
  EXPECT_EQ(Ups().UPSOn, 1);
}

// Calls the inner step directly and so bypasses the pattern check of SetUpsData, which would have
// ignored these texts. The step returns an error text, and an empty one means success.
TEST_F(DecodeTest, FillRejectsShortBitsAndReadsBadNumbersAsZero) {
  EXPECT_EQ(pack_ups::FillUPSData_And_Check("229.0 229.0 230.0 012 50.0 2.25 31.0 0000100"),
            "binary string length must be 8");
  // With only two fields there are no status bits, which is reported with the same message as bits
  // that are too short.
  EXPECT_EQ(pack_ups::FillUPSData_And_Check("229.0 229.0"), "binary string length must be 8");
  // The length is checked before anything is stored or reported, so a refused answer leaves no
  // half-filled record.
  EXPECT_TRUE(Ups().LastUpdateData.IsZero());
  EXPECT_TRUE(reports_.Notifs().empty());

  ASSERT_EQ(pack_ups::FillUPSData_And_Check("229.0 229.0 230.0 012 50.0 2.25 31.0 00001001"), "");
  // Drops the notification of the valid answer, so that the first one found below comes from the
  // bad reading.
  reports_.Clear();
  // A reading that is no number counts as 0, which is under 200.
  ASSERT_EQ(pack_ups::FillUPSData_And_Check("x 229.0 230.0 012 50.0 2.25 31.0 00001001"), "");
  EXPECT_EQ(reports_.Notifs().at(0).msg, "UPS Input Voltage Under 200 V<br>");
  // Only the comparison uses 0; the record keeps the text that was received.
  EXPECT_EQ(Ups().Stream.InputVoltage, "x");
}

TEST_F(DecodeTest, BatteryPercentage) {
  const std::pair<const char*, int> rows[] = {
      {"2.10", 74},  {"1.80", 63},  {"13.6", 100}, {"0.90", 0},  {"2.165", 0}, {"0.56", 0},  {"0.59", 3},
      {"1.00", 4},   {"1.59", 63},  {"1.6", 63},   {"1.99", 63}, {"1.995", 0}, {"2.00", 64}, {"2.16", 80},
      {"2.17", 83},  {"2.18", 85},  {"2.19", 87},  {"2.2", 88},  {"2.20", 88}, {"2.21", 90}, {"2.22", 100},
      {"2.30", 100}, {"2.31", 100}, {"", 0},       {"abc", 0},   {" 2.10", 0}, {"2.10V", 0},
  };
  for (const auto& [volt, pct] : rows) {
    EXPECT_EQ(pack_ups::GetBateraiPercentage(volt), pct) << volt;
  }
}

TEST_F(DecodeTest, RatingAnswer) {
  ASSERT_TRUE(pack_ups::SetUpsRated("#230.0  004 24.00\t50.0").ok());
  EXPECT_EQ(Ups().F, "230.0 004 24.00 50.0");
  // The battery level is the third field of the rating.
  EXPECT_EQ(Ups().Stream.BatteryLevel, "24.00");

  // Unlike a status answer, a rating that does not match is an error: "230" lacks its decimal. The
  // earlier rating is then kept.
  EXPECT_FALSE(pack_ups::SetUpsRated("#230 004 24.00 50.0").ok());
  EXPECT_FALSE(pack_ups::SetUpsRated("").ok());
  EXPECT_EQ(Ups().F, "230.0 004 24.00 50.0");
}

TEST_F(DecodeTest, IdentityAnswer) {
  ASSERT_TRUE(pack_ups::SetUpsModel("#ACME   LINE-1000 (2) V1.2").ok());
  // Brackets are outside the allowed set and are dropped, while the digit between them stays.
  EXPECT_EQ(Ups().Model, "ACME LINE-1000 2 V1.2");

  // The model is what follows a "#", so text without one is refused and the earlier model stays.
  EXPECT_FALSE(pack_ups::SetUpsModel("NO HASH HERE").ok());
  EXPECT_EQ(Ups().Model, "ACME LINE-1000 2 V1.2");

  // Bytes outside the allowed set (invalid UTF-8, NUL, Latin-1) are dropped; a huge answer stays one model.
  ASSERT_TRUE(pack_ups::SetUpsModel(std::string("#Vendor\xFF\x00\xB0 X", 12) + "#second").ok());
  // The explicit length of 12 keeps the NUL inside the input, where a plain literal would end. The
  // text after the second "#" does not reach the model.
  EXPECT_EQ(Ups().Model, "Vendor X");
  ASSERT_TRUE(pack_ups::SetUpsModel("#" + std::string(10 * 1024, 'M')).ok());
  EXPECT_EQ(Ups().Model.size(), 10u * 1024);
}

TEST(DecodeHelpers, TextHelpers) {
  // Reads the leading digits and ignores the rest, unlike GetBateraiPercentage, which turns
  // "2.10V" into 0.
  EXPECT_EQ(pack_ups::toInt("12ab"), 12);
  EXPECT_EQ(pack_ups::toInt("x"), 0);
  EXPECT_EQ(pack_ups::toInt(""), 0);
  EXPECT_EQ(pack_ups::replaceMultipleSpaces("  a \t\r\n b  "), "a b");
  // The second argument names the characters to keep, not those to remove.
  EXPECT_EQ(pack_ups::removeUnidentifiedChars("a#b(c)", "abc"), "abc");
}

}  // namespace
