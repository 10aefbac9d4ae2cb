// File uploads to the backend: multipart forms streamed from the open file, and the base64 JSON upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "api/api.h"
#include "api/internal.h"
#include "encoding/json_writer.h"
#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "setting/config.h"

namespace api {
namespace {

// The last element of the path, the name the backend stores the file under.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  if (p.empty()) {
    return ".";
  }
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::string fieldTable(const std::map<std::string, std::string>& fields) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : fields) {
    out += first ? "" : " ";
    out += k + ":" + v;
    first = false;
  }
  return out + "]";
}

// Opens the file, builds the form (fields, then the file part) and sends it. Fields are sent in name order.
Result sendForm(const std::string& url, const std::map<std::string, std::string>& fields, const std::string& path,
                bool logFields) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string err = "open " + path + ": " + std::strerror(errno);
    QLOG("Error opening file:", err);
    return Result{"", err};
  }
  helpers::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory, pipe or device has no length to announce (and a device may never end).
    const std::string err = "read " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    QLOG("Error copying file:", err);
    return Result{"", err};
  }

  HttpRequest req;
  req.post = true;
  req.multipart = true;
  req.url = url;
  req.fields.assign(fields.begin(), fields.end());
  req.file = FilePart{"file", baseName(path), fd, static_cast<long long>(st.st_size)};
  if (logFields) {
    QLOG("formFields: ", helpers::PeerText(fieldTable(fields)));
  }
  return exchange(req, true);
}

std::map<std::string, std::string> logForm(const std::string& mid, const std::string& date) {
  std::string prefix = date;
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  return {{"mid", mid}, {"prefix", prefix}, {"date", date}};
}

Result uploadLog(const std::string& mid, const std::string& path, const std::string& dateArg) {
  const std::string url = GetApiUrl("/api/v1/uploads/file/logs");
  if (!linkUp() || mid.empty()) {
    return Result{"", kNoInternet};
  }
  const std::string date = dateArg.empty() ? todayLocal() : dateArg;
  Result r = sendForm(url, logForm(mid, date), path, false);
  if (!r.ok()) {
    return r;
  }
  QLOG("Upload File Log: ", path);
  helpers::Println("======= DATE ======" + date);
  helpers::Println("======= FILENAME ======" + path);
  QLOG("======= FILENAME ======" + path);
  helpers::Println(helpers::PeerText(r.body));
  return r;
}

// True for a JSON number (optional minus, no leading zeros, optional fraction and exponent).
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == s.size();
}

}  // namespace

Result UploadFile(const std::string& path, const CommandContext& ctx) {
  const std::string url = GetApiUrl("/api/v1/uploads/file");
  if (!linkUp() || ctx.siteID.empty()) {
    return Result{"", kNoInternet};
  }
  const std::map<std::string, std::string> fields = {
      {"id_site", ctx.siteID},     {"start_time", ctx.startTime},
      {"end_time", ctx.endTime},   {"action", ctx.action},
      {"file_date", ctx.fileDate}, {"mark", ctx.mark},
      {"tag", ctx.mark},           {"batch", ctx.batchId.empty() ? generateUniqueString() : ctx.batchId},
  };
  Result r = sendForm(url, fields, path, true);
  if (r.ok()) {
    QLOG("Upload File: ", path);
  }
  return r;
}

Result UploadFile(const std::string& path, const std::string& commandText) {
  return UploadFile(path, ExtractCommandContext(commandText).ctx);
}

Result UploadBase64(const std::string& base64, const CommandContext& ctx) {
  const std::string url = GetApiUrl("/api/v1/uploads");
  if (!linkUp() || ctx.siteID.empty()) {
    return Result{"", kNoInternet};
  }
  encoding::JsonWriter w(encoding::TextEscaping::Minimal);
  w.Reserve(base64.size() + ctx.action.size() + 64);
  w.BeginObject();
  w.Key("id_site");
  // The site id goes out as a bare number; a text that is no number is sent as a JSON string rather than
  // spliced in, so it cannot break or extend the object.
  if (isJsonNumber(ctx.siteID)) {
    w.Raw(ctx.siteID);
  } else {
    w.String(ctx.siteID);
  }
  w.Field("file", base64);
  w.Field("action", ctx.action);
  w.EndObject();

  HttpRequest req;
  req.post = true;
  req.url = url;
  req.contentType = "application/json";
  req.body = w.Take();
  return exchange(req, true);
}

Result UploadBase64(const std::string& base64, const std::string& commandText) {
  return UploadBase64(base64, ExtractCommandContext(commandText).ctx);
}

Result UploadFileLog(const std::string& mid, const std::string& path, const std::string& date) {
  return uploadLog(mid, path, date);
}

Result UploadFileLogCurrent(const std::string& mid, const std::string& path, const std::string& date) {
  return uploadLog(mid, path, date);
}

Result UploadFileDateDistribution(const std::string& path) {
  const std::string url = GetApiUrl("/api/v1/uploads/file/logs/update");
  if (!linkUp()) {
    return Result{"", kNoInternet};
  }
  const std::string mid = setting::Config().GetString("local.mac-id");
  Result r = sendForm(url, logForm(mid, todayLocal()), path, false);
  if (r.ok()) {
    QLOG("Upload File Log: ", path);
  }
  return r;
}

}  // namespace api
