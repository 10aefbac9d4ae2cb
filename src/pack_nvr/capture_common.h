// What the capture commands of the three NVR drivers share: the RTSP URLs with and without their credentials, the
// step that turns one channel's upload answer into an entry of the capture result list, the removal of a capture
// file left by an earlier command, and the folder and byte budget of each capture.
//
// A failed capture is never uploaded: every capture first removes the file an earlier capture of the same stream
// left, and uploads only when its capture reported success, so an old or partial file can never go out as this
// command's picture or clip.
//
// Two commands may capture the same stream at once (an operator's and a scheduled one). Each capture therefore
// writes into a folder of its own (".capture-XXXXXX" in the working folder) and uploads from there, under the
// file name the backend knows ("video_101.mp4"); only afterwards is the file moved into the working folder, where
// it replaces what an earlier capture of that stream left. A capture never uploads another capture's footage.
//
// Threads: any command thread. The folder registry has its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/api.h"
#include "rtspclient/rtsp_client.h"

namespace pack_nvr {

// The URL as it may be logged: the "user:password@" the driver put in is left out.
std::string WithoutCredentials(const std::string& url, const std::string& user, const std::string& password);

// The URL a capture actually opens: `url` itself, unless a test has pointed captures at its RTSP test server
// (the CaptureTargets seam, seams.h).
std::string RtspCaptureTarget(const std::string& url);

// A capture's error as it goes into a log line: what the recorder or ffmpeg said is kept whole up to a few KB,
// with line breaks and control characters escaped.
std::string CaptureErrorText(const std::string& error);

// Removes `path` when it exists. Returns "" or the error text.
std::string RemoveStaleCapture(const std::string& path);

// Decodes one channel's upload answer into the list. An answer that does not decode (an empty one from a failed
// capture among them) logs "Error decoding snapshot data:" with the error and returns the error; "" otherwise.
std::string AppendCaptureResult(const std::string& name, const std::string& answer,
                                std::vector<api::ApiFileResult>& results);

// True for a container name that may become part of a file name: 1 to 16 letters and digits. The name comes from
// the operator's command; anything else could make the clip's path reach another folder or file.
bool SafeVideoFormat(const std::string& format);

// The clip file "video_<stream>.<format>" of a playback capture, ready to be written: the format defaults to "mp4"
// for this command only, must pass SafeVideoFormat, and a file an earlier capture left is removed. Returns "" with
// the name in `file`, or the reason (also logged) why the clip cannot be taken.
std::string PrepareClipFile(const std::string& stream, const std::string& videoFormat, std::string& file);

// The settings of the capture budget, in MiB: the working folder's file system must keep this much free, or a
// capture does not start; and no capture writes more than the other.
inline constexpr const char* kMinFreeKey = "monstats.capture.min-free-mb";
inline constexpr int64_t kDefaultMinFreeMB = 200;
inline constexpr const char* kMaxCaptureKey = "monstats.capture.max-mb";
inline constexpr int64_t kDefaultMaxCaptureMB = 1024;

// What one capture may write: the configured maximum, and never so much that the file system's free space would
// drop below the floor. "" with the bytes in `max_bytes`, or the error when the free space is below the floor
// already (or cannot be read).
std::string CaptureBudget(int64_t& max_bytes);

// The folder of one capture (see above). Open() checks the budget and makes the folder; the destructor removes it
// with whatever is still in it, and folders that an earlier run of the agent left behind are removed by the next
// Open().
class CaptureFolder {
 public:
  CaptureFolder() = default;
  ~CaptureFolder();
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;

  // "" or the error (not logged here).
  std::string Open();
  // `name` inside the folder.
  std::string Path(const std::string& name) const;
  // Moves `name` into the working folder (replacing an earlier capture's file of that name); logs a failure.
  void Keep(const std::string& name);
  // The byte budget of this capture (valid after Open).
  int64_t MaxBytes() const { return max_bytes_; }

 private:
  std::string dir_;  // absolute; empty until opened
  int64_t max_bytes_ = 0;
};

// A decimal integer that fits 64 bits, with an optional sign and nothing else. Returns "" or the conversion error
// in the form operators know from the logs ("strconv.Atoi: parsing \"x\": invalid syntax").
std::string ParseDecimal(const std::string& text, int64_t& out);

// Reader options for a playback of the period from `start` to `end` (UTC times, "YYYYMMDDTHHMMSSZ" or
// "YYYY-MM-DDTHH:MM:SSZ"): the session is ended one minute after the period's length (at most a day) has been
// played, or after an hour when the period cannot be read, so a recorder that streams on past the period's end
// cannot hold the command; and once `max_bytes` have been written.
rtspclient::ReadOptions PlaybackReadOptions(const std::string& start, const std::string& end,
                                            int64_t max_bytes = rtspclient::kDefaultMaxCaptureBytes);

}  // namespace pack_nvr
