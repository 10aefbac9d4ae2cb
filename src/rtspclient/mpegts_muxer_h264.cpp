// H.264 access units into MPEG-TS.
#include "rtspclient/mpegts_muxer_h264.h"

namespace rtspclient {
namespace {

constexpr std::string_view kDelimiter("\x09\xF0", 2);
// When the SPS cannot be read, assume the deepest reordering a stream may use: the decode times then lag the
// presentation times a little more, but stay valid whatever the stream does.
constexpr int kUnknownDepth = 16;

}  // namespace

std::unique_ptr<MpegtsMuxerH264> MpegtsMuxerH264::Create(std::unique_ptr<TsWriter> w, std::string_view sps,
                                                         std::string_view pps) {
  std::unique_ptr<MpegtsMuxerH264> m(new MpegtsMuxerH264(std::move(w)));
  m->sps_ = Bytes(sps);
  m->pps_ = Bytes(pps);
  return m;
}

void MpegtsMuxerH264::storeSps(std::string_view nal) {
  if (nal == sps_) {
    return;
  }
  sps_ = Bytes(nal);
  if (dts_extractor_) {
    if (const auto p = ParseH264SPS(sps_)) {
      dts_extractor_->SetReorderDepth(p->reorder_depth);
    }
  }
}

std::string MpegtsMuxerH264::Encode(const std::vector<std::string_view>& au, int64_t pts) {
  std::vector<std::string_view> units;
  units.reserve(au.size() + 3);
  units.push_back(kDelimiter);
  bool idr = false;
  bool non_idr = false;
  for (const auto nal : au) {
    if (nal.empty()) {
      continue;
    }
    switch (nal[0] & 0x1F) {
      case 7:
        storeSps(nal);
        continue;
      case 8:
        pps_ = Bytes(nal);
        continue;
      case 9:
        continue;
      case 5:
        idr = true;
        break;
      case 1:
        non_idr = true;
        break;
      default:
        break;
    }
    units.push_back(nal);
  }
  if (units.size() == 1 || (!idr && !non_idr)) {
    return "";
  }
  if (idr) {
    units.insert(units.begin(), {std::string_view(sps_), std::string_view(pps_)});
  }
  if (!dts_extractor_) {
    if (!idr) {
      return "";
    }
    const auto p = ParseH264SPS(sps_);
    dts_extractor_.emplace(p ? p->reorder_depth : kUnknownDepth, p ? p->frame_duration : 0);
  }
  std::string error;
  const auto dts = dts_extractor_->Extract(pts, error);
  if (!dts) {
    return error;
  }
  return w_->Write(JoinAnnexB(units), pts, *dts, idr);
}

}  // namespace rtspclient
