// Reassembly of received chunks into lines: cuts anywhere, line ends of every kind, lines that must stay pending,
// and input that must not make the pending text grow without bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pack_serial/line_protocol.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kDeg = "\xC2\xB0";
const std::string kStatus = "UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001";
const std::string kRating = "UPS#F##230.0 004 24.00 50.0";
const std::string kIdentity = "UPS#I##ACME LINE-1000 V1.2";
const std::string kTemp = "SENSOR#TEMP#27.5" + kDeg + "C";
const std::string kHumi = "SENSOR#HUMI#61.2%";

// Feeds chunks one by one and returns the lines taken after each.
class Recorder {
 public:
  Recorder() : r_([this](const std::string& l) { taken_.push_back(l); }) {}
  Lines Feed(const std::string& chunk) {
    taken_.clear();
    r_.Feed(chunk);
    return taken_;
  }
  const std::string& Pending() const { return r_.Pending(); }

 private:
  Lines taken_;
  pack_serial::Reassembler r_;
};

struct ChunkCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Lines> taken;  // lines taken after each chunk, in the order they were handed on
};

class ReassemblyTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ReassemblyTable, TakesExpectedLines) {
  Recorder rec;
  const ChunkCase& c = GetParam();
  ASSERT_EQ(c.chunks.size(), c.taken.size());
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(rec.Feed(c.chunks[i]), c.taken[i]) << "after chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ReassemblyTable,
    ::testing::Values(
        ChunkCase{"TemperatureCutMidLine", {"SENSOR#TEMP#27", ".5" + kDeg + "C\r\n"}, {{}, {kTemp}}},
        // The walk runs from the last line to the first.
        ChunkCase{"TwoLinesLastFirst", {kTemp + "\r\n" + kHumi + "\r\n"}, {{kHumi, kTemp}}},
        ChunkCase{"NoLineEnds", {kTemp + kHumi + "ATM#INFO-ELSE"}, {{"ATM#INFO-ELSE", kHumi, kTemp}}},
        ChunkCase{"LineFeedsOnly", {kHumi + "\n" + kTemp + "\n"}, {{kTemp, kHumi}}},
        ChunkCase{"CarriageReturnsOnly", {kHumi + "\r" + kTemp + "\r"}, {{kTemp, kHumi}}},
        ChunkCase{"PrefixCutAcrossChunks", {"UP", "S#F##230.0 004 24.00 50.0\r\n"}, {{}, {kRating}}},
        ChunkCase{"NegativeTemperatureStaysPending", {"SENSOR#TEMP#-3.0" + kDeg + "C\r\n"}, {{}}},
        ChunkCase{"Latin1DegreeStaysPending",
                  {"SENSOR#TEMP#27.5\xB0"
                   "C\r\n"},
                  {{}}},
        ChunkCase{"LowerCasePrefixStaysPending", {"ups#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001\r\n"}, {{}}},
        ChunkCase{"NoPrefixNeverTaken", {"hello world\r\n", "more noise"}, {{}, {}}},
        ChunkCase{"IdentityWaitsForNextLine", {kIdentity + "\r\n", kHumi + "\r\n"}, {{}, {kHumi, kIdentity}}},
        ChunkCase{"IdentityTakenPast130Bytes", {std::string(140, 'z'), kIdentity}, {{}, {kIdentity}}},
        ChunkCase{"UnknownAnswer", {"UPS#?#NAK\r\n"}, {{"UPS#?#NAK"}}},
        ChunkCase{"StatusCompleteWithoutLineEnd", {kStatus}, {{kStatus}}},
        // A status line cut inside its status bits waits for the rest instead of being taken short.
        ChunkCase{
            "StatusCutInsideBits", {"UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 0000", "1001\r\n"}, {{}, {kStatus}}},
        ChunkCase{"RatingCutInsideLastField", {"UPS#F##230.0 004 24.00 5", "0.0\r\n"}, {{}, {kRating}}},
        // Short status bits with their line end are taken (the decoder then ignores them).
        ChunkCase{"SevenStatusBitsTaken",
                  {"UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 0000200\r\n"},
                  {{"UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 0000200"}}},
        ChunkCase{"NulAndInvalidUtf8BetweenLines",
                  {std::string("\x00\xff\xfe", 3) + kHumi + "\r\n", "\xc3\x28" + kTemp + "\r\n"},
                  {{kHumi}, {kTemp}}},
        // Bytes after a line end belong to that line until the next prefix, so they spoil it.
        ChunkCase{"BytesAfterLineEndSpoilIt", {kHumi + "\r\nxyz", kTemp + "\r\n"}, {{}, {kTemp}}},
        ChunkCase{"HugeTemperature",
                  {"SENSOR#TEMP#999999999999999999999" + kDeg + "C\r\n"},
                  {{"SENSOR#TEMP#999999999999999999999" + kDeg + "C"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembly, TakenLinesLeaveThePendingText) {
  Recorder rec;
  rec.Feed("ATM#INFO-ELSE\r\n");
  EXPECT_EQ(rec.Pending().find("ATM"), std::string::npos);
  rec.Feed("noise without prefix");
  EXPECT_NE(rec.Pending().find("noise without prefix"), std::string::npos);
}

TEST(Reassembly, PendingTextPast512IsDroppedOnceALineIsTaken) {
  Recorder rec;
  rec.Feed(std::string(600, 'x'));
  EXPECT_EQ(rec.Feed(kHumi + "\r\n"), Lines{kHumi});
  EXPECT_EQ(rec.Pending(), "");
}

// Every way of cutting a stream in two, and in three, takes every line exactly once.
TEST(Reassembly, EveryCutTakesEveryLineOnce) {
  const Lines lines = {kTemp, kStatus, kIdentity, kRating, kHumi, "ATM#INFO-ELSE", "SENSOR#HUMI#ERROR"};
  std::string stream;
  for (const auto& l : lines) {
    stream += l + "\r\n";
  }
  Lines expected = lines;
  std::sort(expected.begin(), expected.end());

  const auto run = [&](const std::vector<size_t>& cuts) {
    Recorder rec;
    Lines all;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : stream.size();
      for (auto& l : rec.Feed(stream.substr(from, to - from))) {
        all.push_back(l);
      }
      from = to;
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  for (size_t i = 0; i <= stream.size(); ++i) {
    ASSERT_EQ(run({i}), expected) << "cut at " << i;
  }
  for (size_t i = 0; i <= stream.size(); i += 3) {
    for (size_t j = i; j <= stream.size(); j += 5) {
      ASSERT_EQ(run({i, j}), expected) << "cuts at " << i << ", " << j;
    }
  }
}

TEST(Reassembly, NoiseKeepsThePendingTextBounded) {
  Recorder rec;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> len(1, 64);
  size_t fed = 0;
  while (fed < 1024 * 1024) {
    std::string chunk(len(rng), '\0');
    for (char& c : chunk) {
      c = static_cast<char>(byte(rng));
      if (c == '#') {
        c = '.';  // no line prefix can form
      }
    }
    rec.Feed(chunk);
    fed += chunk.size();
    ASSERT_LE(rec.Pending().size(), pack_serial::Reassembler::kPendingCap);
  }
  // A line in progress survives the cap, and lines still come through.
  EXPECT_EQ(rec.Feed("\r\n" + kHumi + "\r\n"), Lines{kHumi});
}

TEST(Reassembly, LongIdentityLineStaysBounded) {
  Recorder rec;
  const std::string identity = "UPS#I##" + std::string(10 * 1024, 'M');
  size_t taken = 0;
  for (size_t i = 0; i < identity.size(); i += 37) {
    taken += rec.Feed(identity.substr(i, 37)).size();
    ASSERT_LE(rec.Pending().size(), pack_serial::Reassembler::kPendingCap);
  }
  EXPECT_GE(taken, 1u);  // taken once it outgrew 130 bytes
  EXPECT_EQ(rec.Feed(kHumi + "\r\n"), Lines{kHumi});
}

TEST(LineChecks, PrefixAndPatterns) {
  EXPECT_TRUE(pack_serial::cekIsFirstLineOK("ups#"));
  EXPECT_TRUE(pack_serial::cekIsFirstLineOK("Atm#x"));
  EXPECT_TRUE(pack_serial::cekIsFirstLineOK("sensor#"));
  EXPECT_FALSE(pack_serial::cekIsFirstLineOK("UPS"));
  EXPECT_FALSE(pack_serial::cekIsFirstLineOK("SENSOR"));
  EXPECT_FALSE(pack_serial::cekIsFirstLineOK("XUPS#"));

  const std::pair<std::string, bool> rows[] = {
      {kTemp, true},
      {"SENSOR#TEMP#27" + kDeg + "C", true},
      {"SENSOR#TEMP#27." + kDeg + "C", false},
      {kHumi, true},
      {"SENSOR#HUMI#61", false},
      {kRating, true},
      {"UPS#F##230.0 004 24.00", false},
      {kStatus, true},
      {kStatus + " trailing text", true},  // anchored at the start only
      {"UPS#Q1#229.0 229.0 230.0 012 50.0 2.25 31.0 00001001", false},
      {"SENSOR#TEMP#ERROR", true},
      {"SENSOR#HUMI#ERROR", true},
      {"SENSOR#PRES#ERROR", false},
      {"UPS#?#N", true},
      {"UPS#?#", false},
      {"ATM#INFO-ELSE", true},
      {"ATM#INFO-ELSE2", false},
      {kIdentity, false},
  };
  for (const auto& [line, ok] : rows) {
    EXPECT_EQ(pack_serial::validasiByRegex(line), ok) << line;
  }
}

}  // namespace
