// The UPS self-test log on command: upload the file to the backend, then empty it so the self-test can append to
// it again.
//
// Threads: called from self-test countdown threads, from the serial dispatcher thread (a cancel written through
// the operator command) and from task-command threads; calls share nothing but the file.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "api/api.h"

namespace handler {

// Uploads `fileName` (machine id local.mac-id, today's date) and empties it, holding the file's JSON-log lock
// throughout (the caller must not hold it). Returns (true, "") or (false, error); every failure is logged here
// ("File not found: ", "Error Upload File Log: ", "Error Empty File: ").
std::pair<bool, std::string> ManageCustomLog(const std::string& fileName);

// The upload used by ManageCustomLog: api::UploadFileLog unless a test installs another (empty restores it).
using LogUploader =
    std::function<api::Result(const std::string& mid, const std::string& path, const std::string& date)>;
void SetCustomLogUploader(LogUploader uploader);

}  // namespace handler
