// Annex-B splitting and the sequence parameter set fields behind the decode times.
#include "rtspclient/param_sets.h"

#include <algorithm>
#include <array>

namespace rtspclient {
namespace {

// Reads bits MSB first from the payload of a NAL unit with its emulation prevention bytes removed. Reading past
// the end sets `failed` and yields zeros, so a truncated parameter set is detected once, at the end.
class BitReader {
 public:
  // Encoders insert 0x03 after two zero bytes so that a payload never imitates a start code. Left
  // in, it would shift every later field: 00 00 03 01 must be read as 00 00 01. The zero count
  // restarts after a removed byte, so 00 00 03 00 00 03 loses both.
  explicit BitReader(std::string_view nal) {
    rbsp_.reserve(nal.size());
    int zeros = 0;
    for (const char ch : nal) {
      const auto c = static_cast<uint8_t>(ch);
      if (zeros >= 2 && c == 0x03) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      rbsp_.push_back(c);
    }
  }

  // n may be at most 32; with more, the first bits read would be shifted out of the result.
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = (v << 1) | Bit();
    }
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1U;
    ++pos_;
    return b;
  }
  void Skip(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Bit();
    }
  }
  // Exp-Golomb; values beyond 32 bits are treated as malformed.
  uint32_t UE() {
    int zeros = 0;
    while (Bit() == 0) {
      // At the end of the data Bit() keeps returning 0, so this check is also what ends the loop
      // on truncated input.
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    // The loop has already consumed the 1 that ends the zeros, so as many bits remain as there
    // were zeros. For 00101: two zeros, then Bits(2) = 1, giving 3 + 1 = 4.
    return ((1U << zeros) - 1) + Bits(zeros);
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  int32_t SE() {
    const uint32_t k = UE();
    return (k & 1U) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return failed_; }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The values are not kept, but they must be computed, because they decide how many deltas the list
// holds and so where the next field begins.
void skipScalingList(BitReader& r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    // Once next becomes 0 the rest of the list repeats the last value and no more deltas are in
    // the stream. A first delta of -8 gives 8 - 8 = 0, so only that one is read.
    if (next != 0) {
      // A delta belongs to -128..127; a camera may send any 32-bit value, so the sum is taken in 64 bits.
      next = static_cast<int>(((last + int64_t{r.SE()}) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
}

void skipHrd(BitReader& r) {
  const uint32_t cpb_cnt = r.UE() + 1;
  r.Skip(8);  // bit_rate_scale, cpb_size_scale
  // The standard allows at most 32 entries; the bound and the failed() check keep a damaged count
  // from running a huge loop.
  for (uint32_t i = 0; i < cpb_cnt && i < 32 && !r.failed(); ++i) {
    r.UE();
    r.UE();
    r.Bit();
  }
  r.Skip(20);  // four delay lengths of five bits
}

// MaxDpbMbs by level_idc (H.264 table A-1); level 9 is 1b.
uint32_t maxDpbMbs(uint32_t level) {
  struct Row {
    uint32_t level;
    uint32_t mbs;
  };
  static constexpr std::array<Row, 19> kTable = {{{9, 396},
                                                  {10, 396},
                                                  {11, 900},
                                                  {12, 2376},
                                                  {13, 2376},
                                                  {20, 2376},
                                                  {21, 4752},
                                                  {22, 8100},
                                                  {30, 8100},
                                                  {31, 18000},
                                                  {32, 20480},
                                                  {40, 32768},
                                                  {41, 32768},
                                                  {42, 34816},
                                                  {50, 110400},
                                                  {51, 184320},
                                                  {52, 184320},
                                                  {60, 696320},
                                                  {61, 696320}}};
  for (const auto& row : kTable) {
    if (row.level == level) {
      return row.mbs;
    }
  }
  // Levels above the table get its largest buffer. Other unlisted levels return 0, which
  // ParseH264SPS turns into the deepest reordering, 16.
  return level > 61 ? 696320 : 0;
}

// Converts the tick timing to 90 kHz units, with 0 for unknown. H.264 counts two ticks per frame,
// so 1 unit at a time scale of 50 gives 90000 * 1 * 2 / 50 = 3600, which is 25 fps. The 64-bit
// product cannot overflow with 32-bit inputs and two ticks.
int64_t frameDurationFromTiming(uint32_t num_units_in_tick, uint32_t time_scale, uint32_t ticks_per_frame) {
  if (num_units_in_tick == 0 || time_scale == 0) {
    return 0;
  }
  const int64_t d = 90000LL * num_units_in_tick * ticks_per_frame / time_scale;
  // Only plausible frame rates (240 fps down to one frame in ten seconds) are taken.
  return d >= 375 && d <= 900000 ? d : 0;
}

}  // namespace

// Returns views into `data`, which must outlive them. Bytes before the first start code are
// ignored, and data without a start code gives an empty list. For 00 00 00 01 67 AA 00 00 01 68
// the units are 67 AA and 68.
std::vector<std::string_view> SplitAnnexB(std::string_view data) {
  std::vector<std::string_view> units;
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto close = [&](size_t end) {
    if (start == std::string_view::npos) {
      return;
    }
    // A NAL unit never ends in a zero byte, so trailing zeros are padding or the first byte of a
    // four-byte start code.
    while (end > start && data[end - 1] == 0) {
      --end;
    }
    if (end > start) {
      units.push_back(data.substr(start, end - start));
    }
  };
  while (i + 2 < data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  close(data.size());
  return units;
}

// The fields have no fixed positions, so each one before the last needed value must be read or
// skipped exactly, in order; one wrong width garbles all that follow. Damage before the VUI gives
// nullopt, damage inside it only loses the optional values.
std::optional<StreamParams> ParseH264SPS(std::string_view nal) {
  if (nal.size() < 4) {
    return std::nullopt;
  }
  BitReader r(nal.substr(1));
  const uint32_t profile = r.Bits(8);
  const uint32_t constraints = r.Bits(8);
  const uint32_t level = r.Bits(8);
  r.UE();  // seq_parameter_set_id
  static constexpr std::array<uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                             118, 128, 138, 139, 134, 135};
  // Only these profiles carry the chroma, bit depth and scaling fields; reading them for another
  // profile would misplace the rest.
  if (std::find(kHighProfiles.begin(), kHighProfiles.end(), profile) != kHighProfiles.end()) {
    const uint32_t chroma_format = r.UE();
    if (chroma_format == 3) {
      r.Bit();  // separate_colour_plane_flag
    }
    r.UE();   // bit_depth_luma_minus8
    r.UE();   // bit_depth_chroma_minus8
    r.Bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.Bit() != 0) {
      const int lists = chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.Bit() != 0) {
          // The first six lists are 4x4 matrices, the others 8x8.
          skipScalingList(r, i < 6 ? 16 : 64);
        }
      }
    }
  }
  r.UE();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.UE();
  if (poc_type == 0) {
    r.UE();
  } else if (poc_type == 1) {
    r.Bit();
    r.SE();
    r.SE();
    const uint32_t cycle = r.UE();
    for (uint32_t i = 0; i < cycle && i < 256 && !r.failed(); ++i) {
      r.SE();
    }
  }
  r.UE();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t width_mbs = r.UE() + 1;
  // Counted in units of 16 lines for frame-only streams and 32 lines otherwise; the factor (2 -
  // frame_mbs_only) below evens this out.
  const uint32_t height_units = r.UE() + 1;
  const uint32_t frame_mbs_only = r.Bit();
  if (frame_mbs_only == 0) {
    r.Bit();
  }
  r.Bit();  // direct_8x8_inference_flag
  if (r.Bit() != 0) {
    r.UE();
    r.UE();
    r.UE();
    r.UE();
  }
  // Checked before the VUI is read, so that from here on a failure can only come from the VUI.
  if (r.failed() || poc_type > 2) {
    return std::nullopt;
  }

  StreamParams p;
  std::optional<uint32_t> signalled_reorder;
  if (r.Bit() != 0) {  // vui_parameters_present_flag
    // The eight-bit aspect ratio code is read only when its flag is set; 255 means an explicit
    // width and height of 16 bits each follow.
    if (r.Bit() != 0 && r.Bits(8) == 255) {
      r.Skip(32);  // sar_width, sar_height
    }
    if (r.Bit() != 0) {
      r.Bit();
    }
    if (r.Bit() != 0) {
      r.Skip(4);
      if (r.Bit() != 0) {
        r.Skip(24);
      }
    }
    if (r.Bit() != 0) {
      r.UE();
      r.UE();
    }
    if (r.Bit() != 0) {
      const uint32_t units = r.Bits(32);
      const uint32_t scale = r.Bits(32);
      r.Bit();
      p.frame_duration = frameDurationFromTiming(units, scale, 2);
    }
    const uint32_t nal_hrd = r.Bit();
    if (nal_hrd != 0) {
      skipHrd(r);
    }
    const uint32_t vcl_hrd = r.Bit();
    if (vcl_hrd != 0) {
      skipHrd(r);
    }
    // This flag is present once if either HRD block was, not once per block.
    if (nal_hrd != 0 || vcl_hrd != 0) {
      r.Bit();
    }
    r.Bit();  // pic_struct_present_flag
    if (r.Bit() != 0) {
      r.Bit();
      r.UE();
      r.UE();
      r.UE();
      r.UE();
      const uint32_t reorder = r.UE();
      r.UE();
      if (!r.failed()) {
        signalled_reorder = reorder;
      }
    }
    if (r.failed()) {
      // A damaged VUI loses only the optional fields.
      p.frame_duration = 0;
      signalled_reorder.reset();
    }
  }

  // 0x10 is constraint_set3_flag, which in these profiles marks streams made of intra pictures
  // only. Profile 44 is intra-only anyway, but is treated as such here only with the flag.
  const bool intra_only = (constraints & 0x10) != 0 &&
                          (profile == 44 || profile == 100 || profile == 110 || profile == 122 || profile == 244);
  // A signalled depth wins over anything inferred from the profile, and is capped at 16, the most
  // DtsExtractor accepts.
  if (signalled_reorder) {
    p.reorder_depth = static_cast<int>(std::min<uint32_t>(*signalled_reorder, 16));
  } else if (poc_type == 2 || profile == 66 || intra_only) {
    // Output order equals decoding order: no B pictures (baseline) or a picture order that cannot reorder.
    p.reorder_depth = 0;
  } else {
    // Nothing signalled: a decoder must assume the whole picture buffer of the level may be used for reordering.
    const uint64_t frame_mbs = static_cast<uint64_t>(width_mbs) * height_units * (2 - frame_mbs_only);
    // Level 1b is coded as level 11 with constraint_set3_flag set, and the table lists it as 9.
    const uint32_t dpb = maxDpbMbs((constraints & 0x10) != 0 && level == 11 ? 9 : level);
    // 1920x1080 at level 40 is 120 * 68 = 8160 macroblocks, so 32768 / 8160 gives a depth of 4.
    p.reorder_depth = dpb == 0 || frame_mbs == 0 ? 16 : static_cast<int>(std::min<uint64_t>(dpb / frame_mbs, 16));
  }
  return p;
}

// Reads only as far as the reorder depth and stops before the VUI, so frame_duration keeps its
// default.
std::optional<StreamParams> ParseH265SPS(std::string_view nal) {
  if (nal.size() < 16) {
    return std::nullopt;
  }
  BitReader r(nal.substr(2));
  r.Skip(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = r.Bits(3);
  r.Bit();  // sps_temporal_id_nesting_flag
  // profile_tier_level: the general part, then the sub-layer flags and parts.
  r.Skip(96);
  std::array<uint32_t, 8> profile_present{};
  std::array<uint32_t, 8> level_present{};
  // The flags of all sub-layers come before the first sub-layer's data, so they are kept until the
  // loop below needs them.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.Bit();
    level_present[i] = r.Bit();
  }
  if (max_sub_layers_minus1 > 0) {
    // Flag pairs are padded to eight entries when there is any sub-layer: with 2 of them, 12 bits
    // are skipped.
    r.Skip(2 * (8 - max_sub_layers_minus1));
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    r.Skip(profile_present[i] != 0 ? 88 : 0);
    r.Skip(level_present[i] != 0 ? 8 : 0);
  }
  r.UE();  // sps_seq_parameter_set_id
  if (r.UE() == 3) {
    r.Bit();
  }
  r.UE();  // pic_width_in_luma_samples
  r.UE();  // pic_height_in_luma_samples
  if (r.Bit() != 0) {
    r.UE();
    r.UE();
    r.UE();
    r.UE();
  }
  r.UE();  // bit_depth_luma_minus8
  r.UE();  // bit_depth_chroma_minus8
  r.UE();  // log2_max_pic_order_cnt_lsb_minus4
  const uint32_t ordering_info_all = r.Bit();
  uint32_t reorder = 0;
  // Without the flag only one entry is sent, for the highest sub-layer, so the loop runs once.
  // Either way `reorder` ends up with the highest sub-layer's value, which covers the full stream.
  for (uint32_t i = ordering_info_all != 0 ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    r.UE();  // sps_max_dec_pic_buffering_minus1
    reorder = r.UE();
    r.UE();  // sps_max_latency_increase_plus1
  }
  if (r.failed()) {
    return std::nullopt;
  }
  StreamParams p;
  p.reorder_depth = static_cast<int>(std::min<uint32_t>(reorder, 16));
  return p;
}

}  // namespace rtspclient

namespace rtspclient {

// Copies the units into one buffer, so the views need to stay valid only during the call. Empty
// units, such as a parameter set not yet known, get no start code.
Bytes JoinAnnexB(const std::vector<std::string_view>& units) {
  size_t total = 0;
  for (const auto& u : units) {
    total += u.size() + 4;
  }
  Bytes out;
  out.reserve(total);
  for (const auto& u : units) {
    if (u.empty()) {
      continue;
    }
    // The length is given because the literal starts with a zero byte and would otherwise be taken
    // as empty.
    out.append("\x00\x00\x00\x01", 4);
    out.append(u);
  }
  return out;
}

}  // namespace rtspclient
