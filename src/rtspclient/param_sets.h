// Reading H.264 and H.265 NAL units: splitting Annex-B byte streams, and the few fields of the sequence parameter
// sets that the decode-time derivation needs (how many pictures the encoder may reorder, the frame duration).
// Pure functions on bytes; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtspclient {

using Bytes = std::string;  // NAL units and buffers are plain byte strings

// Splits an Annex-B byte stream (00 00 01 or 00 00 00 01 start codes) into NAL units without their start codes.
// Empty units (two start codes in a row) are skipped; trailing zero bytes of a unit belong to the next start code.
std::vector<std::string_view> SplitAnnexB(std::string_view data);

// What the decode-time derivation needs to know of a stream.
struct StreamParams {
  // Most pictures that may precede a picture in decoding order and follow it in output order.
  int reorder_depth = 0;
  // Duration of one frame in 90 kHz units when the parameter set signals it, else 0.
  int64_t frame_duration = 0;
};

// Parses an H.264 SPS NAL unit (with its one-byte header). nullopt when it is too short or malformed.
// Without a signalled reorder count the depth is the one a decoder must assume for the profile and level.
std::optional<StreamParams> ParseH264SPS(std::string_view nal);

// Parses an H.265 SPS NAL unit (with its two-byte header). nullopt when it is too short or malformed.
std::optional<StreamParams> ParseH265SPS(std::string_view nal);

}  // namespace rtspclient

namespace rtspclient {

// Joins NAL units into one Annex-B buffer, each behind a four-byte start code; empty units are left out.
Bytes JoinAnnexB(const std::vector<std::string_view>& units);

}  // namespace rtspclient
