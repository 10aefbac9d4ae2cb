// Decode-time derivation and the parameter-set fields behind it.
#include "rtspclient/dts_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtspclient/param_sets.h"

namespace rtspclient {
namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct SpsCase {
  const char* name;
  bool h265;
  const char* hex;
  int reorder_depth;
  int64_t frame_duration;
};

// Parameter sets written by x264 and x265 (320x240, 25 fps); the depths are those ffprobe reports for the streams.
TEST(ParamSetsTest, ReadsReorderDepthAndFrameDuration) {
  const SpsCase cases[] = {
      {"x264 baseline", false, "6742c00dd90141fb011000000300100000030320f142a480", 0, 3600},
      {"x264 main, 2 B-frames", false, "674d400deca0a0fd80880000030008000003019078a14cb0", 2, 3600},
      {"x264 high, 3 B-frames", false, "6764000dacd94141fb011000000300100000030320f1429960", 2, 3600},
      {"x265, B-frames", true, "42010101600000030090000003000003003ca00a080f16595964932bc05a020000030002000003003210",
       2, 0},
      {"x265, no B-frames", true, "42010101600000030090000003000003003ca00a080f16592a4932bc05a02000000300200000030321",
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nal = fromHex(c.hex);
    const auto p = c.h265 ? ParseH265SPS(nal) : ParseH264SPS(nal);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->reorder_depth, c.reorder_depth);
    EXPECT_EQ(p->frame_duration, c.frame_duration);
  }
}

TEST(ParamSetsTest, RejectsTruncatedAndEmptyParameterSets) {
  const std::string h264 = fromHex("674d400deca0a0fd80880000030008000003019078a14cb0");
  const std::string h265 =
      fromHex("42010101600000030090000003000003003ca00a080f16595964932bc05a020000030002000003003210");
  EXPECT_FALSE(ParseH264SPS("").has_value());
  EXPECT_FALSE(ParseH264SPS(h264.substr(0, 6)).has_value());
  EXPECT_FALSE(ParseH265SPS("").has_value());
  EXPECT_FALSE(ParseH265SPS(h265.substr(0, 20)).has_value());
  // Garbage never crashes, whatever it yields.
  for (size_t n = 0; n < h264.size(); ++n) {
    ParseH264SPS(std::string(n, '\xff'));
    ParseH265SPS(std::string(n, '\xff'));
  }
}

// Writes an SPS bit by bit (no start-code-like runs arise in the fields used below).
class SpsWriter {
 public:
  void Bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((v >> i) & 1U));
      if (++count_ == 8) {
        out_.push_back(static_cast<char>(acc_));
        count_ = 0;
      }
    }
  }
  void UE(uint32_t v) {
    const uint64_t k = uint64_t{v} + 1;
    int len = 0;
    while ((k >> len) > 1) {
      ++len;
    }
    Bits(len, 0);
    Bits(1, 1);
    Bits(len, static_cast<uint32_t>(k & ((uint64_t{1} << len) - 1)));
  }
  std::string Take() {
    while (count_ != 0) {
      Bits(1, 1);
    }
    return out_;
  }

 private:
  std::string out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// A camera's High-profile SPS whose scaling list carries the largest delta a 32-bit code can hold (valid deltas are
// -128..127): read without overflowing an int (the sanitizer build stops on it), and what it yields stays in range.
TEST(ParamSetsTest, ScalingListWithHugeDeltaIsReadSafely) {
  SpsWriter w;
  w.Bits(8, 0x67);
  w.Bits(8, 100);  // High profile
  w.Bits(8, 0);
  w.Bits(8, 40);
  w.UE(0);  // seq_parameter_set_id
  w.UE(1);  // 4:2:0
  w.UE(0);
  w.UE(0);
  w.Bits(1, 0);
  w.Bits(1, 1);             // scaling matrix present
  w.Bits(1, 1);             // the first list present
  w.UE(0xFFFFFFFDu);        // delta_scale +2147483647
  w.Bits(32, 0xFFFFFFFFu);  // the rest of the unit
  const auto p = ParseH264SPS(w.Take());
  if (p) {
    EXPECT_GE(p->reorder_depth, 0);
    EXPECT_LE(p->reorder_depth, 16);
  }
}

TEST(ParamSetsTest, SplitsAnnexBWithBothStartCodeLengths) {
  const std::string data = std::string("\x00\x00\x00\x01\x67\x42", 6) + std::string("\x00\x00\x01\x68\xce", 5) +
                           std::string("\x00\x00\x01\x00\x00\x01\x65\x88\x00", 9);
  const auto units = SplitAnnexB(data);
  ASSERT_EQ(units.size(), 3U);
  EXPECT_EQ(units[0], std::string("\x67\x42", 2));
  EXPECT_EQ(units[1], std::string("\x68\xce", 2));
  EXPECT_EQ(units[2], std::string("\x65\x88", 2));  // the trailing zero belongs to no unit
  EXPECT_TRUE(SplitAnnexB(std::string("\x00\x00\x01", 3)).empty());
  EXPECT_EQ(JoinAnnexB(units),
            std::string("\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x68\xce\x00\x00\x00\x01\x65\x88", 18));
}

// Runs pictures through an extractor; returns the decode times (nullopt for refused pictures).
std::vector<std::optional<int64_t>> run(DtsExtractor& x, const std::vector<int64_t>& pts_frames) {
  std::vector<std::optional<int64_t>> out;
  for (const int64_t f : pts_frames) {
    std::string error;
    auto dts = x.Extract(f * 3600, error);
    EXPECT_EQ(dts.has_value(), error.empty());
    out.push_back(dts ? std::optional<int64_t>(*dts / 3600) : std::nullopt);
  }
  return out;
}

// Every decode time handed out must be strictly after the previous one and not after its own presentation time.
void expectValid(const std::vector<int64_t>& pts_frames, const std::vector<std::optional<int64_t>>& dts) {
  std::optional<int64_t> prev;
  for (size_t i = 0; i < dts.size(); ++i) {
    if (!dts[i]) {
      continue;
    }
    EXPECT_LE(*dts[i], pts_frames[i]) << "picture " << i;
    if (prev) {
      EXPECT_GT(*dts[i], *prev) << "picture " << i;
    }
    prev = dts[i];
  }
}

struct DtsCase {
  const char* name;
  int depth;
  std::vector<int64_t> pts;  // in frames, decoding order
  std::vector<int64_t> dts;  // expected, in frames
};

TEST(DtsExtractorTest, DerivesDecodeTimesFromPresentationOrder) {
  const DtsCase cases[] = {
      {"no reordering: decode time is the presentation time", 0, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
      {"one B-frame between references", 1, {0, 2, 1, 4, 3, 6, 5}, {-1, 0, 1, 2, 3, 4, 5}},
      {"two B-frames", 1, {0, 3, 1, 2, 6, 4, 5}, {-1, 0, 1, 2, 3, 4, 5}},
      {"B-pyramid", 2, {0, 4, 2, 1, 3, 8, 6, 5, 7}, {-2, -1, 0, 1, 2, 3, 4, 5, 6}},
      {"declared depth larger than used", 2, {0, 1, 2, 3, 4}, {-2, -1, 0, 1, 2}},
      {"new IDR period", 1, {0, 2, 1, 3, 5, 4}, {-1, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtsExtractor x(c.depth, 3600);
    const auto got = run(x, c.pts);
    ASSERT_EQ(got.size(), c.dts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].has_value()) << "picture " << i;
      EXPECT_EQ(*got[i], c.dts[i]) << "picture " << i;
    }
  }
}

TEST(DtsExtractorTest, SurvivesLostPicturesAndWrongDepths) {
  struct Case {
    const char* name;
    int depth;
    std::vector<int64_t> pts;
    size_t timed;  // pictures that must get a decode time
  };
  const Case cases[] = {
      {"lost B-frame", 1, {0, 3, 1, 6, 4, 5, 9, 7, 8, 12, 10, 11}, 11},
      {"lost reference", 2, {0, 4, 2, 1, 3, 6, 5, 7, 12, 10, 9, 11}, 11},
      // Only the references and the B-frames that still fit get times; the others are refused, not mistimed.
      {"depth too small for the stream", 0, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, 4},
      {"presentation time going back", 0, {10, 11, 12, 5, 6, 13, 14}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtsExtractor x(c.depth, 3600);
    const auto got = run(x, c.pts);
    expectValid(c.pts, got);
    EXPECT_GE(static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const auto& d) { return d.has_value(); })),
              c.timed);
  }
}

TEST(DtsExtractorTest, DepthGrowingMidStreamKeepsTimesValid) {
  DtsExtractor x(0, 0);
  std::vector<int64_t> pts = {0, 1, 2, 3};
  auto got = run(x, pts);
  x.SetReorderDepth(2);
  const std::vector<int64_t> more = {8, 6, 5, 7, 12, 10, 9, 11};
  const auto got2 = run(x, more);
  pts.insert(pts.end(), more.begin(), more.end());
  got.insert(got.end(), got2.begin(), got2.end());
  expectValid(pts, got);
  EXPECT_TRUE(got.back().has_value());
}

}  // namespace
}  // namespace rtspclient
