// Shared steps of the NVR capture commands (see capture_common.h).
#include "pack_nvr/capture_common.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/minify_json.h"
#include "helpers/peer_text.h"
#include "setting/config.h"

namespace pack_nvr {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// Used both to create folders and to recognise leftovers; after a change, folders made under the
// old prefix are no longer cleaned up.
constexpr const char* kFolderPrefix = ".capture-";

// The capture folders of this process (absolute paths). A folder with the prefix that is not listed here was left
// by an earlier run (a crash mid-capture) and is removed.
struct FolderRegistry {
  std::mutex mu;
  std::set<std::string> live;  // guarded by mu
};

FolderRegistry& registry() {
  static auto* r = new FolderRegistry();  // never destroyed: a capture may end while the process exits
  return *r;
}

// The caller holds the registry lock.
void removeAbandonedFolders(const std::set<std::string>& live) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(fs::current_path(ec), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // rfind at position 0 is a starts-with test. The comparison with live works on path text, so
    // both sides must be built from the same absolute working folder.
    if (p.filename().string().rfind(kFolderPrefix, 0) != 0 || !it->is_directory(ec) || live.count(p.string()) > 0) {
      continue;
    }
    // Kept apart from ec, which the loop condition tests, so that one folder that cannot be
    // removed does not end the scan.
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) {
      QLOG("Error", helpers::PathErrorText("remove", p.string(), rm.value()));
    }
  }
}

// Tests whether the key is set rather than its value, so a configured 0 is kept and does not turn
// into the fallback.
int64_t settingMB(const char* key, int64_t fallback) {
  auto& config = setting::Config();
  return config.IsSet(key) ? config.GetInt(key) : fallback;
}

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

std::string CaptureErrorText(const std::string& error) { return helpers::PeerText(error, 4096); }

std::string RemoveStaleCapture(const std::string& path) {
  // A file that does not exist is already the wanted outcome, so ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return helpers::PathErrorText("remove", path, errno);
  }
  return "";
}

std::string AppendCaptureResult(const std::string& name, const std::string& answer,
                                std::vector<api::ApiFileResult>& results) {
  api::ApiFileResult entry;
  entry.Name = name;
  // Decoding fills a local entry, so a failed answer leaves results untouched.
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
  // The format becomes a file name's extension, so letters and digits alone keep out path
  // separators and dots. The cast is needed because isalnum is undefined for negative char values.
  return std::all_of(format.begin(), format.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string ParseDecimal(const std::string& text, int64_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes no leading plus, so it is skipped: "+7" gives 7. In "+-5" it stays in
  // place, which makes the text fail instead of reading as -5.
  if (first != last && *first == '+' && (last - first == 1 || first[1] != '-')) {
    ++first;
  }
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc::result_out_of_range) {
    return fmt::format("strconv.Atoi: parsing \"{}\": value out of range", text);
  }
  // Unread characters are an error too. For "12a" out already holds 12 by now, so callers must go
  // by the returned text.
  if (ec != std::errc() || ptr != last || first == last) {
    return fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text);
  }
  return "";
}

std::string PrepareClipFile(const std::string& stream, const std::string& videoFormat, std::string& file) {
  const std::string format = videoFormat.empty() ? "mp4" : videoFormat;
  if (!SafeVideoFormat(format)) {
    const std::string err = "invalid video format";
    QLOG("Error", err);
    return err;
  }
  // Stream "101" with an empty format gives "video_101.mp4". The name is set before the removal,
  // so file is filled in even when that step fails.
  file = "video_" + stream + "." + format;
  if (std::string err = RemoveStaleCapture(file); !err.empty()) {
    QLOG("Error", err);
    return err;
  }
  return "";
}

std::string CaptureBudget(int64_t& max_bytes) {
  const int64_t min_free_mb = std::max<int64_t>(settingMB(kMinFreeKey, kDefaultMinFreeMB), 0);
  const int64_t max_mb = settingMB(kMaxCaptureKey, kDefaultMaxCaptureMB);
  struct statvfs fs {};
  if (::statvfs(".", &fs) != 0) {
    return helpers::PathErrorText("statfs", ".", errno);
  }
  const auto free_bytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  // Saturating: a floor of a billion MiB is "never capture", not an overflow.
  const int64_t floor = min_free_mb > INT64_MAX / kMiB ? INT64_MAX : min_free_mb * kMiB;
  if (free_bytes < floor) {
    return fmt::format("not enough free space for a capture: {} MB free in the working folder, {} MB must stay free",
                       free_bytes / kMiB, min_free_mb);
  }
  // Zero, a negative value or one too large to express in bytes selects the client's default
  // limit.
  const int64_t cap = max_mb <= 0 || max_mb > INT64_MAX / kMiB ? rtspclient::kDefaultMaxCaptureBytes : max_mb * kMiB;
  // With 700 MiB free, a floor of 500 and a cap of 1000, the capture may take 200 MiB.
  max_bytes = std::min(cap, free_bytes - floor);
  return "";
}

CaptureFolder::~CaptureFolder() {
  if (dir_.empty()) {
    return;
  }
  std::error_code ec;
  // The folder is deleted while still registered; unregistered first, it could look abandoned to
  // another Open, which would delete it at the same time. The lock is not held meanwhile, so other
  // captures need not wait for the deletion.
  std::filesystem::remove_all(dir_, ec);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(dir_);
}

std::string CaptureFolder::Open() {
  if (std::string err = CaptureBudget(max_bytes_); !err.empty()) {
    return err;
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    return helpers::PathErrorText("getwd", ".", ec.value());
  }
  std::string tmpl = (cwd / (std::string(kFolderPrefix) + "XXXXXX")).string();
  auto& r = registry();
  // Held from the sweep until the new folder is registered. Otherwise another capture's sweep
  // could find the folder between its creation and its registration and remove it.
  std::lock_guard lock(r.mu);
  removeAbandonedFolders(r.live);
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return helpers::PathErrorText("mkdir", tmpl, errno);
  }
  // Set only once the folder exists, so after a failed Open the destructor has nothing to delete.
  dir_ = tmpl;
  r.live.insert(dir_);
  return "";
}

std::string CaptureFolder::Path(const std::string& name) const { return dir_ + "/" + name; }

void CaptureFolder::Keep(const std::string& name) {
  // Moves the file into the working folder, replacing one of the same name, so it outlives the
  // folder. If the rename fails, the file stays inside and is deleted with the folder.
  if (::rename(Path(name).c_str(), name.c_str()) != 0) {
    QLOG("Error", helpers::PathErrorText("rename", name, errno));
  }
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
  // Both "2024-05-06T07:08:09Z" and "20240506T070809Z" reduce to the same fourteen digits.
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
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

rtspclient::ReadOptions PlaybackReadOptions(const std::string& start, const std::string& end, int64_t max_bytes) {
  using std::chrono::seconds;
  rtspclient::ReadOptions options;
  options.max_bytes = max_bytes;
  // Stays in force when either time is unreadable or the end lies before the start.
  options.max_duration = std::chrono::hours(1);
  const auto from = utcSeconds(start);
  const auto to = utcSeconds(end);
  if (from && to && *to >= *from) {
    // The clip's length, capped at a day, plus a minute of slack: ten minutes give 660 seconds,
    // thirty hours give 86460.
    options.max_duration = seconds(std::min<int64_t>(*to - *from, 24 * 3600) + 60);
  }
  return options;
}

}  // namespace pack_nvr
