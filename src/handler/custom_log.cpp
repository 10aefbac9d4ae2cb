// Upload-and-empty of the UPS self-test log.
#include "handler/custom_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "handler/json_log.h"
#include "helpers/any.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "setting/config.h"

namespace handler {
namespace {

std::mutex g_mu;
LogUploader g_uploader;  // guarded by g_mu; empty means api::UploadFileLog

api::Result upload(const std::string& mid, const std::string& path) {
  LogUploader up;
  {
    std::lock_guard lock(g_mu);
    up = g_uploader;
  }
  return up ? up(mid, path, "") : api::UploadFileLog(mid, path, "");
}

std::pair<bool, std::string> manage(const std::string& fileName) {
  // Held from the upload to the emptying, so a record a running self-test appends meanwhile is not cut away
  // unsent: it waits and lands in the emptied file.
  std::lock_guard fileLock(JsonLogMutex(fileName));
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) {
    const std::string err = "stat " + fileName + ": " + std::strerror(errno);
    QLOG("File not found: " + err);
    return {false, err};
  }
  const api::Result r = upload(setting::Config().GetString("local.mac-id"), fileName);
  if (!r.ok()) {
    QLOG("Error Upload File Log: " + helpers::PeerText(r.error));
    return {false, r.error};
  }
  const std::string err = EmptyFile(fileName);
  if (!err.empty()) {
    QLOG("Error Empty File: " + err);
    return {false, err};
  }
  return {true, ""};
}

}  // namespace

std::pair<bool, std::string> ManageCustomLog(const std::string& fileName) {
  try {
    return manage(fileName);
  } catch (...) {
    const std::string what = helpers::PanicText(std::current_exception());
    QLOG("Recovered from panic:", helpers::PeerText(what));
    return {false, what};
  }
}

void SetCustomLogUploader(LogUploader uploader) {
  std::lock_guard lock(g_mu);
  g_uploader = std::move(uploader);
}

}  // namespace handler
