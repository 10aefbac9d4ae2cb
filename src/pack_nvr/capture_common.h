// What the capture commands of the three NVR drivers share: the RTSP URLs with and without their credentials, the
// step that turns one channel's upload answer into an entry of the capture result list, and the removal of a
// capture file left by an earlier command.
//
// A failed capture is never uploaded: every capture first removes the file an earlier capture of the same stream
// left, and uploads only when its capture reported success, so an old or partial file can never go out as this
// command's picture or clip.
//
// Threads: any command thread; the test hook is set before commands run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/api.h"
#include "rtspclient/rtsp_client.h"

namespace pack_nvr {

// The URL as it may be logged: the "user:password@" the driver put in is left out.
std::string WithoutCredentials(const std::string& url, const std::string& user, const std::string& password);

// The URL a capture actually opens: `url` itself, unless a test has pointed captures at its RTSP test server.
std::string RtspCaptureTarget(const std::string& url);
// Tests: every RTSP URL the drivers build passes through `hook` before it is captured (unset: unchanged).
void SetRtspCaptureHookForTests(std::function<std::string(const std::string&)> hook);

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
// for this command only, must pass SafeVideoFormat, and a file an earlier capture left is removed. Returns "" (and
// logs why) when the clip cannot be taken.
std::string PrepareClipFile(const std::string& stream, const std::string& videoFormat);

// A decimal integer that fits 64 bits, with an optional sign and nothing else. Returns "" or the conversion error
// in the form operators know from the logs ("strconv.Atoi: parsing \"x\": invalid syntax").
std::string ParseDecimal(const std::string& text, int64_t& out);

// Reader options for a playback of the period from `start` to `end` (UTC times, "YYYYMMDDTHHMMSSZ" or
// "YYYY-MM-DDTHH:MM:SSZ"): the session is ended one minute after the period's length (at most a day) has been
// played, or after an hour when the period cannot be read, so a recorder that streams on past the period's end
// cannot hold the command.
rtspclient::ReadOptions PlaybackReadOptions(const std::string& start, const std::string& end);

}  // namespace pack_nvr
