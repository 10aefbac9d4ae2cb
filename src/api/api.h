// The backend client: the site lookup, the status-notification endpoints, the schedule and log-check fetches and
// the file uploads.
//
// Every request is built on its own libcurl handle with a connect time-out, a stall limit (a transfer that moves
// fewer than a few bytes a second for a minute is aborted), an overall deadline (two minutes, plus time for the
// bytes it sends at a slow line's pace, so a large upload over a slow line still completes while a backend that
// trickles forever cannot hold a caller) and a cap on the answer size.
// TLS certificates of the backend are always verified. Redirects are followed only to https: the backend's answers
// carry site secrets (the controller password, recorder credentials), which must never be fetched again in the
// clear. A configured http:// address still works; start-up warns about it once in the program log. No request is made
// while the MQTT link is down (HeadStatus.MqttConnected false): the operations then return the error "no internet"
// without logging. The HTTP status of an answer is not examined: whatever body comes back is the answer.
//
// All operations run in the caller's thread and may be called from any thread at the same time; each call has its
// own handle, form and file handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/command_context.h"
#include "helpers/result.h"

namespace api {

// The answer body of a request, or the error text of a failed one.
using helpers::Result;

// The text of the error returned, without any request, while the link is down or an identifier is empty.
inline constexpr const char* kNoInternet = "no internet";

// Bounds of every backend request.
struct TransportLimits {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  long lowSpeedBytesPerSecond = 10;                             // a transfer slower than this ...
  std::chrono::seconds lowSpeedTime{std::chrono::seconds(60)};  // ... for this long is aborted
  size_t maxAnswerBytes = 8 * 1024 * 1024;                      // larger answers fail as a read error
  // The whole exchange ends by requestDeadline plus one second for every uploadPaceBytesPerSecond bytes sent.
  std::chrono::milliseconds requestDeadline{std::chrono::minutes(2)};
  long long uploadPaceBytesPerSecond = 16 * 1024;
};
TransportLimits GetTransportLimits();
// Tests shorten the limits; the defaults above are what the agent runs with.
void SetTransportLimits(const TransportLimits& limits);

// Configuration monstats.api.url followed by the path, joined as they are (no slash added or removed).
std::string GetApiUrl(const std::string& endpoint);

// Logs one warning when the configured backend address is plain http (start-up calls it once, after the
// configuration is loaded). True when it warned.
bool WarnIfPlainHttpBackend();

// GET /api/v1/sites/mid/<mid>.
Result GetSitesByMID(const std::string& mid);

// The site lookup: learns the site id, the NVR address, credentials and family, the UPS model and the
// privileged-command password (kept in memory only) from the backend, and writes config.yml back.
// Called from the configuration loader (through its site-lookup hook) and from the NVR poller.
// Every failure is already logged or printed here; the returned text ("" on success) is for the caller's
// decisions only and must not be logged again.
std::string InitApiGetData();

// What the site lookup takes from the backend's answer (the first record of "data").
struct SiteRecord {
  bool found = false;  // the answer holds a first record that is an object
  double id = 0;       // "id", 0 when it is not a number
  std::string asu;     // "asu": the privileged-command password
  std::string nvrIp, nvrUsername, nvrPassword,
      nvrLoginUrl;                      // "creds_nvr_ip", ..._username, ..._password, ..._url_login
  std::optional<std::string> nvrTipe;   // "nvr"."brand_nama" lower-cased; nothing when "nvr" is not an object
  std::optional<std::string> upsModel;  // "ups"."brand_nama"; nothing when "ups" is not an object
};
// Decodes a site answer; a text member of another type reads as "". Returns "" (also for an answer without a
// usable record: `found` false) or the error of an answer that is not a JSON object. The error never quotes the
// answer, which carries secrets.
std::string DecodeSiteAnswer(const std::string& body, SiteRecord& out);

// GET /api/v1/schedule/config: the schedule configuration, read whole.
Result FetchDataFromURL();

// GET /api/v1/history/sites/logs/check/<mid> (the midnight job's check of missing daily logs).
// These two make no "no internet" check and log nothing: the log synchronisation does both.
Result GetLogsCheck(const std::string& mid);
// GET /api/v1/history/sites/logs/check_exclude_today/<mid> (the start-up check of past daily logs).
Result GetLogsCheckExcludeToday(const std::string& mid);

// POST of a JSON notification body to /api/v1/sites/info_notif/{micro,cctv,nvr,ups}/mid/<mid>.
Result UpdateStatusMicro(const std::string& mid, const std::string& body);
Result UpdateStatusCctv(const std::string& mid, const std::string& body);
Result UpdateStatusNvrOnly(const std::string& mid, const std::string& body);
Result UpdateStatusNotif(const std::string& mid, const std::string& body);

// Uploads. The file is streamed from disk (memory stays flat whatever its size); it is opened before any network
// traffic, so a missing file fails with "Error opening file:" and no request, and a file removed after that check
// is still read whole through the open handle.
//
// A capture (multipart to /api/v1/uploads/file). The ctx form uses the copy that this command's own parse
// returned; the text form parses the command first (ExtractCommandContext) and uploads with that copy.
Result UploadFile(const std::string& path, const CommandContext& ctx);
Result UploadFile(const std::string& path, const std::string& commandText);
// A base64 picture (JSON to /api/v1/uploads); the same two forms.
Result UploadBase64(const std::string& base64, const CommandContext& ctx);
Result UploadBase64(const std::string& base64, const std::string& commandText);
// A log file (multipart to /api/v1/uploads/file/logs); date YYYY-MM-DD, or "" for today's local date.
Result UploadFileLog(const std::string& mid, const std::string& path, const std::string& date);
// The same request; the entry point of the daily-log path of the log synchronisation.
Result UploadFileLogCurrent(const std::string& mid, const std::string& path, const std::string& date);
// The NVR's recording-day list (multipart to /api/v1/uploads/file/logs/update) with the configured machine id
// and today's date.
Result UploadFileDateDistribution(const std::string& path);

// The backend's answer to a capture upload, and one entry of a capture reply (one per camera channel).
struct UploadData {
  std::string Path;      // "path"
  std::string FullPath;  // "full_path"
};
struct UploadResult {
  bool Success = false;  // "success"
  std::string Command;   // "cmd"
  UploadData Data;       // "data"
};
struct ApiFileResult {
  std::string Name;        // "name": "CH" and the channel number, or the channel name
  UploadResult APIResult;  // "api_result"
};

// Decodes an upload answer. Missing members and nulls stay empty; an answer that is not a JSON object or has a
// member of the wrong type is an error (returned text, "" on success).
std::string DecodeUploadResult(const std::string& body, UploadResult& out);
// The JSON list of the entries ("null" when there are none), members in the order above.
std::string EncodeApiFileResults(const std::vector<ApiFileResult>& results);

}  // namespace api
