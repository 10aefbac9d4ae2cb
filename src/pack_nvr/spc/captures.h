// The picture and recording commands of the SPC driver: a short segment of each online channel's RTSP stream,
// and for a picture its first frame, uploaded to the backend.
//
// Threads: the command thread that owns the driver object; it holds the driver lock for the channel query only,
// not for the captures.
#pragma once

#include <string>

#include "pack_nvr/spc/client.h"

namespace pack_nvr {

// "get_snapshot" and "get_record": the capture result list (JSON) of the channels the channel query lists online.
Result spcCmdSnapShot(SpcDriver& d, const NvrCommand& cmd);
Result spcCmdRecord(SpcDriver& d, const NvrCommand& cmd);
// One channel's picture or clip, uploaded: the backend's answer or the error.
Result spcGetSnapshot(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd);
Result spcGetRtsp(SpcDriver& d, const std::string& channelId, const NvrCommand& cmd);
// The live URL of a channel (the times are not part of it), credentials inserted as they are.
std::string spcGetRtspUrl(const NvrSettings& s, const std::string& channelId, const std::string& startTime,
                          const std::string& endTime);

}  // namespace pack_nvr
