// Shared steps of the NVR capture commands (see capture_common.h).
#include "pack_nvr/capture_common.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>

#include "helpers/log.h"
#include "helpers/minify_json.h"
#include "helpers/peer_text.h"

namespace pack_nvr {
namespace {

std::mutex g_hook_mu;
std::function<std::string(const std::string&)> g_hook;  // guarded by g_hook_mu

}  // namespace

std::string WithoutCredentials(const std::string& url, const std::string& user, const std::string& password) {
  const std::string userinfo = user + ":" + password + "@";
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  if (url.compare(from, userinfo.size(), userinfo) != 0) {
    return url;
  }
  return url.substr(0, from) + url.substr(from + userinfo.size());
}

std::string RtspCaptureTarget(const std::string& url) {
  std::lock_guard lock(g_hook_mu);
  return g_hook ? g_hook(url) : url;
}

void SetRtspCaptureHookForTests(std::function<std::string(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

std::string RemoveStaleCapture(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return helpers::PathErrorText("remove", path, errno);
  }
  return "";
}

std::string AppendCaptureResult(const std::string& name, const std::string& answer,
                                std::vector<api::ApiFileResult>& results) {
  api::ApiFileResult entry;
  entry.Name = name;
  if (std::string err = api::DecodeUploadResult(answer, entry.APIResult); !err.empty()) {
    QLOG("Error decoding snapshot data:", helpers::PeerText(err));
    return err;
  }
  results.push_back(std::move(entry));
  return "";
}

bool SafeVideoFormat(const std::string& format) {
  if (format.empty() || format.size() > 16) {
    return false;
  }
  return std::all_of(format.begin(), format.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string ParseDecimal(const std::string& text, int64_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+' && (last - first == 1 || first[1] != '-')) {
    ++first;
  }
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc::result_out_of_range) {
    return fmt::format("strconv.Atoi: parsing \"{}\": value out of range", text);
  }
  if (ec != std::errc() || ptr != last || first == last) {
    return fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text);
  }
  return "";
}

std::string PrepareClipFile(const std::string& stream, const std::string& videoFormat) {
  const std::string format = videoFormat.empty() ? "mp4" : videoFormat;
  if (!SafeVideoFormat(format)) {
    QLOG("Error", "invalid video format");
    return "";
  }
  std::string file = "video_" + stream + "." + format;
  if (std::string err = RemoveStaleCapture(file); !err.empty()) {
    QLOG("Error", err);
    return "";
  }
  return file;
}

namespace {

// Seconds since the epoch of a UTC time given as its fourteen digits (other characters are separators).
std::optional<int64_t> utcSeconds(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    }
  }
  if (digits.size() != 14) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(digits.substr(6, 2));
  tm.tm_hour = std::stoi(digits.substr(8, 2));
  tm.tm_min = std::stoi(digits.substr(10, 2));
  tm.tm_sec = std::stoi(digits.substr(12, 2));
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

rtspclient::ReadOptions PlaybackReadOptions(const std::string& start, const std::string& end) {
  using std::chrono::seconds;
  rtspclient::ReadOptions options;
  options.max_duration = std::chrono::hours(1);
  const auto from = utcSeconds(start);
  const auto to = utcSeconds(end);
  if (from && to && *to >= *from) {
    options.max_duration = seconds(std::min<int64_t>(*to - *from, 24 * 3600) + 60);
  }
  return options;
}

}  // namespace pack_nvr
