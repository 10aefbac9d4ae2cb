// The JSON logs of status records (micro_controller_log.json, new_ups_log.json, new_test_ups_log.json).
//
// A JSON log is one compact JSON array of records in the order they were appended; each record is stored in the
// canonical form of encoding/json_value.h (snake-case member names in byte order, numbers as shortest reals), so
// the file is byte for byte what rewriting the whole array through MinifyJSONFile would give. An empty file is an
// empty array.
//
// Appends are made in place: the closing "]" is overwritten with ",<record>]" (or an empty file gets
// "[<record>]"), so an append writes about one record's bytes whatever the size of the file. A file that is not a
// well-formed array is refused with "error decoding JSON from file ..." and left unchanged. To keep that check
// cheap, the whole file is validated only the first time this process appends to it, and again whenever it has
// changed since our last write: after each append we keep the file's identity (device, inode), size, and change
// and modification times, and a later append that finds all of them as we left them (and the "]" still last)
// trusts the file without reading it. A valid file that is not in the canonical form (written by something else)
// is rewritten once in canonical form with the new record; beyond helpers::kMaxMinifyInput it is appended to in
// place as it stands.
//
// Threads: AppendDataToFileAllLog is called by the status-record log task and the UPS self-test; EmptyFile and
// removeFileLog by the log synchronisation. Each file has one lock, JsonLogMutex(name): AppendDataToFileAllLog
// takes it; the upload job holds it around uploading and emptying or removing the file, and EmptyFile and
// removeFileLog do not take it themselves (so that they can be called under it). The lock is not recursive:
// never append to a file while holding its lock. Use one spelling per file name.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "models/mainctl_model.h"
#include "models/ups_model.h"

namespace handler {

// Appends one record to the JSON log `fileName` (created with 0644 when missing). Returns "" or the error text:
// "error opening file %s: ...", "error reading from file %s: ...", "error decoding JSON from file %s: ...",
// "error encoding JSON data: ...", "error writing JSON data to file %s: ...".
std::string AppendDataToFileAllLog(const std::string& fileName, const models::UPSDataInfo& record);
std::string AppendDataToFileAllLog(const std::string& fileName, const models::MainControllerData& record);
// The same without waiting: when the file's lock is held (its upload is under way) nothing is done and `busy` is
// set (for the timer thread, which must not wait for an upload).
std::string TryAppendDataToFileAllLog(const std::string& fileName, const models::UPSDataInfo& record, bool& busy);
std::string TryAppendDataToFileAllLog(const std::string& fileName, const models::MainControllerData& record,
                                      bool& busy);
// The same for a record already encoded as JSON text (stored in canonical form like the others).
std::string AppendDataToFileAllLog(const std::string& fileName, std::string_view recordJson);

// The lock of the JSON log `fileName`; the same object for the whole life of the process.
std::mutex& JsonLogMutex(const std::string& fileName);

// Cuts the existing file `name` to length 0 and prints "File <name> has been emptied."; a missing file is an
// error and is not created. Returns "" or the error text.
std::string EmptyFile(const std::string& name);

// Removes `name`; a missing file is not an error. A failure is logged as "Error removing file:" and returned.
std::string removeFileLog(const std::string& name);

}  // namespace handler
