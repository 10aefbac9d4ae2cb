// What the two XML recorder targets share: an answer decoded into a record both ways the drivers split answers
// into documents (every "<?xml" piece in turn, or the first document only), and the channel-list cap checked on
// both readings.
#pragma once

#include <pugixml.hpp>
#include <string>

#include "fuzz_support.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/xml_decode.h"

namespace fuzz {

template <class Record, class Decoder>
void DecodeBothWays(const std::string& body, Decoder decode, Record& viaParse, Record& viaDocument) {
  pack_nvr::ParseXML(body, [&](const pugi::xml_node& root) { return decode(root, viaParse); });
  pack_nvr::DecodeXMLDocument(body, [&](const pugi::xml_node& root) { return decode(root, viaDocument); });
}

// The same where nothing of the records is checked beyond the decoding itself (no fault, no leak, no overrun).
template <class Record, class Decoder>
void DecodeBothWays(const std::string& body, Decoder decode) {
  Record a, b;
  DecodeBothWays(body, decode, a, b);
}

// A channel list keeps at most the cap, and has dropped channels only when it is full.
template <class ChannelList, class Decoder>
void CheckChannelCap(const std::string& body, Decoder decode) {
  ChannelList a, b;
  DecodeBothWays(body, decode, a, b);
  for (const ChannelList* r : {&a, &b}) {
    FUZZ_CHECK(r->channels.size() <= pack_nvr::kMaxNvrChannels, body);
    FUZZ_CHECK(r->dropped == 0 || r->channels.size() == pack_nvr::kMaxNvrChannels, body);
  }
}

}  // namespace fuzz
