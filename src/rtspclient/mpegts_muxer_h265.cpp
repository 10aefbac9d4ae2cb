// H.265 access units into MPEG-TS.
#include "rtspclient/mpegts_muxer_h265.h"

namespace rtspclient {
namespace {

// (0x46 >> 1) & 0x3F is 35, the type Encode drops from its input, so a written access unit carries
// this delimiter only once.
constexpr std::string_view kDelimiter("\x46\x01\x50", 3);
constexpr int kUnknownDepth = 16;  // see the H.264 muxer

}  // namespace

std::unique_ptr<MpegtsMuxerH265> MpegtsMuxerH265::Create(std::unique_ptr<TsWriter> w, std::string_view vps,
                                                         std::string_view sps, std::string_view pps) {
  std::unique_ptr<MpegtsMuxerH265> m(new MpegtsMuxerH265(std::move(w)));
  m->vps_ = Bytes(vps);
  m->sps_ = Bytes(sps);
  m->pps_ = Bytes(pps);
  return m;
}

// A repeated set returns early and is not parsed again. A set that cannot be parsed is still
// stored, but the extractor keeps its earlier depth.
void MpegtsMuxerH265::storeSps(std::string_view nal) {
  if (nal == sps_) {
    return;
  }
  sps_ = Bytes(nal);
  if (dts_extractor_) {
    if (const auto p = ParseH265SPS(sps_)) {
      dts_extractor_->SetReorderDepth(p->reorder_depth);
    }
  }
}

std::string MpegtsMuxerH265::Encode(const std::vector<std::string_view>& au, int64_t pts) {
  std::vector<std::string_view> units;
  units.reserve(au.size() + 4);
  units.push_back(kDelimiter);
  bool random_access = false;
  for (const auto nal : au) {
    if (nal.size() < 2) {
      continue;  // not even a NAL unit header
    }
    // The type sits in bits 1 to 6 of the first header byte: 0x42 gives 33, an SPS.
    switch ((nal[0] >> 1) & 0x3F) {
      case 32:
        vps_ = Bytes(nal);
        continue;
      case 33:
        storeSps(nal);
        continue;
      case 34:
        pps_ = Bytes(nal);
        continue;
      case 35:
        continue;
      // IDR (19, 20) and CRA (21) pictures, where decoding can start.
      case 19:
      case 20:
      case 21:
        random_access = true;
        break;
      default:
        break;
    }
    units.push_back(nal);
  }
  // Only the delimiter is left: the parameter sets were stored above, and there is no picture to
  // write.
  if (units.size() == 1) {
    return "";
  }
  if (random_access) {
    units.insert(units.begin(), {std::string_view(vps_), std::string_view(sps_), std::string_view(pps_)});
  }
  if (!dts_extractor_) {
    if (!random_access) {
      return "";
    }
    const auto p = ParseH265SPS(sps_);
    dts_extractor_.emplace(p ? p->reorder_depth : kUnknownDepth, p ? p->frame_duration : 0);
  }
  std::string error;
  const auto dts = dts_extractor_->Extract(pts, error);
  // The picture is dropped, but the extractor stays usable for the next one.
  if (!dts) {
    return error;
  }
  return w_->Write(JoinAnnexB(units), pts, *dts, random_access);
}

}  // namespace rtspclient
