// Snapshots and clips of the SPC driver (see captures.h).
#include "pack_nvr/spc/captures.h"

#include <fmt/format.h>

#include "helpers/extract_frame.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/capture_common.h"
#include "rtspclient/ffmpeg_runners.h"

namespace pack_nvr {
namespace {

using ChannelCapture = Result (*)(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd);

Result captureOnlineChannels(SpcDriver& d, const NvrCommand& cmd, ChannelCapture capture) {
  d.spcGetSystemInfoChannel();  // a failure leaves the channel list of an earlier query
  d.EndRequests();              // the captures use no login value: polls and commands go on meanwhile
  const auto cams = models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.NVRData.CamInfo; });
  std::vector<api::ApiFileResult> results;
  for (const models::ChannelResult& ch : cams.value_or(std::vector<models::ChannelResult>{})) {
    if (ch.Status != "Online") {
      continue;
    }
    const std::string id = std::to_string(ch.ChannelId);
    const Result answer = capture(d, id, cmd);
    if (!answer.ok()) {
      return answer;  // the capture or its upload failed, and said why in the log
    }
    if (std::string err = AppendCaptureResult("CH" + id, answer.body, results); !err.empty()) {
      return Result{"", err};
    }
  }
  return Result{api::EncodeApiFileResults(results), ""};
}

// The segment of one channel into `clip` (a path in the capture's folder); "" or the error (logged with `label`).
std::string captureSegment(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd, const char* duration,
                           const char* label, const CaptureFolder& folder, const std::string& clip) {
  const CaptureArgs args = ExtractCaptureArgs(cmd.text);
  const std::string url = spcGetRtspUrl(d.Settings(), channelId, args.startTime, args.endTime);
  const rtspclient::CaptureResult r =
      rtspclient::StreamRTSPAndSaveSegment(RtspCaptureTarget(url), folder.Path(clip), duration, folder.MaxBytes());
  if (!r.ok) {
    QLOG(label, CaptureErrorText(r.error));
    return r.error.empty() ? "capture failed" : r.error;
  }
  return "";
}

// Opens the capture's folder after removing the files an earlier capture left in the working folder; "" or the
// error (logged with `label`).
std::string openFolder(CaptureFolder& folder, const std::vector<std::string>& stale, const char* label) {
  for (const std::string& file : stale) {
    if (std::string err = RemoveStaleCapture(file); !err.empty()) {
      QLOG(label, err);
      return err;
    }
  }
  if (std::string err = folder.Open(); !err.empty()) {
    QLOG(label, err);
    return err;
  }
  return "";
}

Result upload(const std::string& file, const NvrCommand& cmd, const char* label) {
  api::Result up = api::UploadFile(file, cmd.ctx);
  if (!up.ok()) {
    QLOG(label, helpers::PeerText(up.error));
    return Result{"", up.error};
  }
  return Result{std::move(up.body), ""};
}

}  // namespace

std::string spcGetRtspUrl(const NvrSettings& s, const std::string& channelId, const std::string& /*startTime*/,
                          const std::string& /*endTime*/) {
  return fmt::format("rtsp://{}:{}@{}:{}/mode=real&idc=1&ids={}", s.Username, s.Password, s.Ip, "554", channelId);
}

Result spcCmdSnapShot(SpcDriver& d, const NvrCommand& cmd) { return captureOnlineChannels(d, cmd, &spcGetSnapshot); }

Result spcCmdRecord(SpcDriver& d, const NvrCommand& cmd) { return captureOnlineChannels(d, cmd, &spcGetRtsp); }

Result spcGetSnapshot(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd) {
  const std::string clip = "video_" + channelId + ".mp4";
  const std::string frame = "image_" + channelId + ".jpeg";
  CaptureFolder folder;
  // The frame of an earlier picture must not stand in for this one.
  if (std::string err = openFolder(folder, {clip, frame}, "error :"); !err.empty()) {
    return Result{"", err};
  }
  if (std::string err = captureSegment(d, channelId, cmd, "00:00:01", "error:", folder, clip); !err.empty()) {
    return Result{"", err};
  }
  if (const helpers::CaptureResult r = helpers::ExtractSingleFrame(folder.Path(clip), folder.Path(frame)); !r.ok) {
    QLOG("error :", CaptureErrorText(r.error));
    return Result{"", r.error.empty() ? "frame extraction failed" : r.error};
  }
  Result up = upload(folder.Path(frame), cmd, "error: Error uploading file:");
  folder.Keep(clip);
  folder.Keep(frame);
  return up;
}

Result spcGetRtsp(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd) {
  const std::string clip = "video_" + channelId + ".mp4";
  CaptureFolder folder;
  if (std::string err = openFolder(folder, {clip}, "error: "); !err.empty()) {
    return Result{"", err};
  }
  if (std::string err = captureSegment(d, channelId, cmd, "00:00:30", "error: ", folder, clip); !err.empty()) {
    return Result{"", err};
  }
  Result up = upload(folder.Path(clip), cmd, "error: Error uploading file");
  folder.Keep(clip);
  return up;
}

}  // namespace pack_nvr
