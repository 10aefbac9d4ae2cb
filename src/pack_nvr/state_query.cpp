// The shared steps of the drivers' state queries (see state_query.h).
#include "pack_nvr/state_query.h"

#include <fmt/format.h>

#include "helpers/log.h"
#include "helpers/peer_text.h"

namespace pack_nvr {

void PrintXmlParseError(const std::string& err) {
  helpers::Print(fmt::format("Error parsing XML: {}\n", helpers::PeerText(err)));
}

}  // namespace pack_nvr
