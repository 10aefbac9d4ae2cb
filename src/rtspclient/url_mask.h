// Keeping credentials out of what the capture operations print, log and return: the user name and password inside
// URLs are replaced by "***". Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rtspclient {

// Masks the credentials of every URL found in `text` ("rtsp://user:pw@host/..." becomes "rtsp://***:***@host/...").
std::string MaskURLs(std::string_view text);

// A masker for the texts around one known URL (command lines, ffmpeg's output, error texts). Besides the URLs in
// the text it masks every literal occurrence of that URL's credentials, raw and percent-decoded, so they stay
// hidden even where a tool prints them outside a URL or where a blank in the password splits the URL.
class UrlMasker {
 public:
  explicit UrlMasker(std::string_view url);
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

// The parts of a URL "scheme://[userinfo@]host[:port][/path][?query]". The user information ends at the last "@"
// before the first "/", "?" or "#", so an unescaped "@" in a password is taken as part of it.
struct UrlParts {
  std::string scheme;
  std::string userinfo;  // raw, without the "@"
  std::string host;      // without brackets for IPv6
  std::string port;      // digits, or empty
  std::string rest;      // path, query and fragment as given
};

// Splits `url`; false with `error` (masked) when there is no scheme or no host, or the host or port is invalid.
bool ParseURL(std::string_view url, UrlParts& parts, std::string& error);

// Percent-encodes blanks and control bytes, which would otherwise break the request line of the protocol.
std::string EscapeURLBlanks(std::string_view url);

}  // namespace rtspclient
