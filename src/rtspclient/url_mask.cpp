// Credential masking and the small URL parser of the reader.
#include "rtspclient/url_mask.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "helpers/percent.h"

namespace rtspclient {
namespace {

constexpr std::string_view kTokenEnd(" \t\r\n\"'<>`", 10);

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string maskFor(std::string_view userinfo) {
  return userinfo.find(':') != std::string_view::npos ? "***:***" : "***";
}

// Where the user information of the URL whose "//" ends at `start` ends (the position of its "@"), or npos.
size_t userinfoEnd(std::string_view text, size_t start, size_t token_end) {
  const size_t authority_end = std::min(text.find_first_of("/?#", start), token_end);
  const auto authority = text.substr(start, authority_end - start);
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view::npos : start + at;
}

}  // namespace

std::string MaskURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) {
      break;
    }
    const size_t start = sep + 3;
    const size_t token_end = std::min(text.find_first_of(kTokenEnd, start), text.size());
    const size_t at = userinfoEnd(text, start, token_end);
    out.append(text.substr(pos, start - pos));
    if (at == std::string_view::npos) {
      pos = start;
      continue;
    }
    out += maskFor(text.substr(start, at - start));
    pos = at;  // the "@" and what follows are copied next round
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

UrlMasker::UrlMasker(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return;
  }
  const size_t start = sep + 3;
  const size_t at = userinfoEnd(url, start, url.size());
  if (at == std::string_view::npos) {
    return;
  }
  const std::string userinfo(url.substr(start, at - start));
  const size_t colon = userinfo.find(':');
  std::vector<std::string> secrets = {userinfo, helpers::PercentDecode(userinfo)};
  if (colon != std::string::npos) {
    const std::string password = userinfo.substr(colon + 1);
    // A very short password would mask ordinary words of the output; the URL forms above still cover it.
    if (password.size() >= 4) {
      secrets.push_back(password);
      secrets.push_back(helpers::PercentDecode(password));
    }
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  secrets_ = std::move(secrets);
}

std::string UrlMasker::operator()(std::string_view text) const {
  std::string out(text);
  for (const auto& s : secrets_) {
    if (!s.empty()) {
      replaceAll(out, s, maskFor(s));
    }
  }
  return MaskURLs(out);
}

bool ParseURL(std::string_view url, UrlParts& parts, std::string& error) {
  const std::string shown = UrlMasker(url)(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep), isSchemeChar) ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    error = fmt::format("parse \"{}\": missing protocol scheme", shown);
    return false;
  }
  parts = UrlParts{};
  parts.scheme = std::string(url.substr(0, sep));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t start = sep + 3;
  const size_t at = userinfoEnd(url, start, url.size());
  const size_t host_start = at == std::string_view::npos ? start : at + 1;
  if (at != std::string_view::npos) {
    parts.userinfo = std::string(url.substr(start, at - start));
  }
  const size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
  std::string_view hostport = url.substr(host_start, host_end - host_start);
  parts.rest = std::string(url.substr(host_end));
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      error = fmt::format("parse \"{}\": missing ']' in host", shown);
      return false;
    }
    parts.host = std::string(hostport.substr(1, close - 1));
    const auto after = hostport.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      error = fmt::format("parse \"{}\": invalid port \"{}\" after host", shown, after);
      return false;
    }
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = hostport.rfind(':');
    parts.host = std::string(hostport.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5) {
    error = fmt::format("parse \"{}\": invalid port \":{}\" after host", shown, port);
    return false;
  }
  parts.port = std::string(port);
  for (const char c : parts.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      error = fmt::format("parse \"{}\": invalid character \"{}\" in host name", shown, c);
      return false;
    }
  }
  if (parts.host.empty()) {
    error = fmt::format("parse \"{}\": missing host", shown);
    return false;
  }
  return true;
}

std::string EscapeURLBlanks(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace rtspclient
