// Text that a peer sent (a recorder's answer, the backend's reply, a serial line, an MQTT payload, a form value),
// made fit for one log line: control characters escaped so that it cannot forge lines in logs/all.log or
// error.txt, and cut to a bound with its full size noted so that a hostile answer cannot fill the disk.
// Pure function, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace helpers {

// The default number of the peer's bytes kept in a log line.
inline constexpr std::size_t kPeerTextLimit = 300;

// The length of the longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::size_t Utf8CutPoint(std::string_view text, std::size_t limit);

// Keeps at most `limit` bytes of `text` (never splitting a UTF-8 sequence), escapes line breaks, tabs and other
// control characters ("\n", "\r", "\t", "\xNN"), and when the text was cut appends " ... (N bytes)" with its
// whole size.
std::string PeerText(std::string_view text, std::size_t limit = kPeerTextLimit);

}  // namespace helpers
