// What a camera sends in the parameter sets of its stream (the SDP's extradata and in-band SPS units): the Annex-B
// splitter, the H.264 and H.265 sequence parameter set readers, and the decode-time derivation fed with what they
// read and with presentation times the camera chose.
//
// What must hold besides "no crash": the splitter's units lie inside the input, are never empty, hold no start code
// and split again to themselves once joined; a parameter set that is read gives a reorder depth within 0..16 and a
// frame duration of 0 or a plausible frame rate; the decode times handed out are strictly increasing and never
// after their presentation time, and a refused picture always carries an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "rtspclient/dts_extractor.h"
#include "rtspclient/param_sets.h"

namespace {

void checkParams(const std::optional<rtspclient::StreamParams>& p, std::string_view nal) {
  if (!p) {
    return;
  }
  FUZZ_CHECK(p->reorder_depth >= 0 && p->reorder_depth <= 16, std::to_string(p->reorder_depth));
  FUZZ_CHECK(p->frame_duration == 0 || (p->frame_duration >= 375 && p->frame_duration <= 900000),
             std::to_string(p->frame_duration) + " from " + std::to_string(nal.size()) + " bytes");
}

void splitAndJoin(std::string_view data) {
  const auto units = rtspclient::SplitAnnexB(data);
  size_t total = 0;
  for (const auto u : units) {
    FUZZ_CHECK(!u.empty() && u.back() != '\0', "");
    FUZZ_CHECK(u.data() >= data.data() && u.data() + u.size() <= data.data() + data.size(), "");
    FUZZ_CHECK(u.find(std::string_view("\x00\x00\x01", 3)) == std::string_view::npos, "");
    total += u.size();
  }
  FUZZ_CHECK(total <= data.size(), "");
  const std::string joined = rtspclient::JoinAnnexB(units);
  const auto again = rtspclient::SplitAnnexB(joined);
  FUZZ_CHECK(again.size() == units.size(), "");
  for (size_t i = 0; i < units.size(); ++i) {
    FUZZ_CHECK(again[i] == units[i], "");
  }
}

// Presentation times from the input (steps of -128..127 frames of `duration`, from a start below 2^40, as the RTP
// timestamps of a session give them), through an extractor set up from the parameter set.
void decodeTimes(const rtspclient::StreamParams& p, fuzz::Input& in) {
  rtspclient::DtsExtractor x(p.reorder_depth, p.frame_duration);
  const int64_t step = p.frame_duration > 0 ? p.frame_duration : 3600;
  int64_t pts = (int64_t{in.Byte()} << 32) | (int64_t{in.Byte()} << 16) | in.Byte();
  std::optional<int64_t> last;
  for (int n = 0; n < 512 && !in.Empty(); ++n) {
    const uint8_t b = in.Byte();
    if (b == 0xff) {
      x.SetReorderDepth(in.Byte() % 20);  // a new parameter set in the stream
      continue;
    }
    pts += static_cast<int8_t>(b) * step;
    std::string error;
    const auto dts = x.Extract(pts, error);
    FUZZ_CHECK(dts.has_value() == error.empty(), error);
    if (!dts) {
      continue;
    }
    FUZZ_CHECK(*dts <= pts, std::to_string(*dts) + " > " + std::to_string(pts));
    FUZZ_CHECK(!last || *dts > *last, std::to_string(*dts) + " after " + std::to_string(*last));
    last = dts;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

// Input: one byte of choices, then the parameter set bytes up to a 0xFE 0xFE pair (or the end), then the times.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool h265 = (in.Byte() & 1) != 0;
  const std::string_view rest = in.Rest();
  const size_t cut = rest.find("\xfe\xfe");
  const std::string_view nal = rest.substr(0, cut);
  const std::string_view times = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 2);

  splitAndJoin(rest);
  const auto p = h265 ? rtspclient::ParseH265SPS(nal) : rtspclient::ParseH264SPS(nal);
  checkParams(p, nal);
  // Each unit of an Annex-B buffer as the extradata gives it.
  for (const auto u : rtspclient::SplitAnnexB(nal)) {
    checkParams(rtspclient::ParseH264SPS(u), u);
    checkParams(rtspclient::ParseH265SPS(u), u);
  }
  fuzz::Input t(reinterpret_cast<const uint8_t*>(times.data()), times.size());
  decodeTimes(p.value_or(rtspclient::StreamParams{}), t);
  return 0;
}
