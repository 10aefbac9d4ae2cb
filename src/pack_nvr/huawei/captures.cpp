// Snapshots, clips and recording days of the Huawei driver (see captures.h).
#include "pack_nvr/huawei/captures.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "helpers/clock.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/minify_json.h"
#include "helpers/peer_text.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/capture_common.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/huawei/records.h"
#include "rtspclient/ffmpeg_runners.h"
#include "rtspclient/rtsp_client.h"

namespace pack_nvr {
namespace {

// The path is relative, so the file lands in the process's working directory.
constexpr const char* kSnapshotFile = "snapshot.jpg";

// Guards "snapshot.jpg", which every picture request of this driver replaces.
std::mutex g_snapshot_mu;

// The channel list of a capture command. False when the command ends here with `out`: the query failed (when
// `queryMustSucceed`), its answer does not decode, or the NVR did not answer "success" (the query has left its
// answer empty and logged it; the command then ends with empty data and no error).
bool channelList(HuaweiDriver& d, bool queryMustSucceed, HwChannelData& channels, Result& out) {
  // Both outcomes of the query are needed below: a failed query, and a good query with an empty
  // body, lead to different endings.
  const Result query = d.hwGetSystemInfoChannel();
  if (!query.ok() && queryMustSucceed) {
    QLOG("Error get channel info", helpers::PeerText(query.error));
    out = query;
    return false;
  }
  if (query.ok() && query.body.empty()) {
    QLOG("API request was not successful.", "unknown error on hwGetCH");
    out = Result{};
    return false;
  }
  // A failed query that need not succeed leaves an empty answer, which does not decode.
  if (std::string err = DecodeHwChannelData(query.body, channels); !err.empty()) {
    QLOG("Error decoding JSON response:", helpers::PeerText(err));
    out = Result{"", err};
    return false;
  }
  return true;
}

// The channel list (see channelList), then capture(name) for each channel in turn, its answer gathered into the
// capture result list. A capture that fails ends the command with its result.
template <typename Capture>
Result captureEachChannel(HuaweiDriver& d, bool queryMustSucceed, Capture&& capture) {
  HwChannelData channels;
  // The initializer keeps the early result in scope for the return; stop is filled only when
  // channelList returns false.
  if (Result stop; !channelList(d, queryMustSucceed, channels, stop)) {
    return stop;
  }
  std::vector<api::ApiFileResult> results;
  // The channel name is the key of the list and the only part used here; it also labels the
  // channel's entry in the result list.
  for (const auto& [name, ch] : channels.channel_info) {
    const Result answer = capture(name);
    // Returning here drops the answers gathered from earlier channels, so a capture that should
    // not end the command must return a result without an error, as the snapshot callback does.
    if (!answer.ok()) {
      return answer;
    }
    if (std::string err = AppendCaptureResult(name, answer.body, results); !err.empty()) {
      return Result{"", err};
    }
  }
  // With no channels the loop does not run and an empty result list is encoded.
  return Result{api::EncodeApiFileResults(results), ""};
}

}  // namespace

// The outputs are written only when their member is present, so the caller must pass in empty
// strings. An answer without "result" decodes without error and is then turned down by the
// caller's test for "success".
std::string DecodeSnapshotAnswer(const std::string& body, std::string& result, std::string& image) {
  nlohmann::json doc;
  if (std::string err = encoding::ParseJSON(body, doc); !err.empty()) {
    return err;
  }
  if (!doc.is_object()) {
    return fmt::format("cannot decode {} into the snapshot answer", encoding::JSONKindName(doc));
  }
  // An absent or null member counts as not given and is no error; a member of another type is one.
  const auto text = [](const nlohmann::json& obj, const char* key, std::string& out) -> std::string {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return "";
    }
    if (!it->is_string()) {
      return fmt::format("cannot decode {} into text member \"{}\"", encoding::JSONKindName(*it), key);
    }
    out = it->get<std::string>();
    return "";
  };
  if (std::string err = text(doc, "result", result); !err.empty()) {
    return err;
  }
  // No data member is a valid answer without a picture: image stays as passed in and the caller
  // stops on the empty picture.
  const auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) {
    return "";
  }
  if (!data->is_object()) {
    return fmt::format("cannot decode {} into member \"data\"", encoding::JSONKindName(*data));
  }
  std::string ignored;
  // These three are read only to check their type. A number in "channel", for example, fails the
  // whole answer although the value is not used.
  for (const char* key : {"channel", "date", "time"}) {
    if (std::string err = text(*data, key, ignored); !err.empty()) {
      return err;
    }
  }
  return text(*data, "img_data", image);
}

namespace {

// A list of integers of the month answer; "" or the error.
std::string intList(const nlohmann::json& data, const char* key, std::vector<int64_t>& out) {
  // A missing or null list leaves out empty and reports no error; parseResponse catches it later
  // through its length check.
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) {
    return "";
  }
  if (!it->is_array()) {
    return fmt::format("cannot decode {} into list member \"{}\"", encoding::JSONKindName(*it), key);
  }
  for (const auto& v : *it) {
    // Only JSON integers pass: 1.0, true and "1" each fail the list. Values are appended in order
    // because their position stands for the day of the month.
    if (!v.is_number_integer()) {
      return fmt::format("cannot decode {} into an integer of \"{}\"", encoding::JSONKindName(v), key);
    }
    out.push_back(v.get<int64_t>());
  }
  return "";
}

}  // namespace

// On false, out may already hold the groups decoded before the bad one, so it must not be used.
// Empty input returns true with empty output, which is why hwGetSnapshot also tests for an empty
// picture.
bool DecodeBase64(const std::string& in, std::string& out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  std::string clean;
  clean.reserve(in.size());
  // Only line breaks are dropped; a space or a tab stays in and fails the alphabet lookup below.
  for (const char c : in) {
    if (c != '\r' && c != '\n') {
      clean += c;
    }
  }
  // Full groups of four are required, which also keeps clean[i + k] within range in the loop.
  if (clean.size() % 4 != 0) {
    return false;
  }
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, at most two, and never in the first two places of a group.
        if (i + 4 != clean.size() || k < 2) {
          return false;
        }
        ++pad;
        v[k] = 0;
        continue;
      }
      // Once padding has begun, nothing but padding may follow in the group, so "QQ=A" is refused.
      if (pad > 0) {
        return false;
      }
      const size_t pos = kAlphabet.find(c);
      if (pos == std::string::npos) {
        return false;
      }
      v[k] = static_cast<int>(pos);
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5 and 46, which
    // join to 0x4D616E, the text "Man".
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((triple >> 16) & 0xFF);
    // Each padding sign takes away one output byte: "QQ==" gives 0x410000 with pad 2, and only the
    // first byte, "A", is written.
    if (pad < 2) {
      out += static_cast<char>((triple >> 8) & 0xFF);
    }
    if (pad < 1) {
      out += static_cast<char>(triple & 0xFF);
    }
  }
  return true;
}

std::string SnapshotRequest(const std::string& channelName) {
  // Quoted adds the quotation marks and escapes the name, so the template has none around it.
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("{{\n\t\"data\": {{\n\t\t\"channel\": {}\n\t}}\n}}", encoding::Quoted(channelName));
}

std::string MonthRequest(int year, int month) {
  // The date is month/day/year with the day fixed at 1, so March 2024 becomes "03/01/2024".
  return fmt::format(
      "{{\n\t\"data\": {{\n\t\t\"channel\": [],\n\t\t\"stream_type\": \"Mainstream\",\n\t\t\"start_date\": "
      "\"{:02d}/{:02d}/{}\"\n\t}}\n}}",
      month, 1, year);
}

std::string hwGetRtspUrl(const NvrSettings& s, const std::string& channelNumber, const std::string& startTime,
                         const std::string& endTime) {
  // The result contains the user name and password, so it must go through WithoutCredentials
  // before it is logged, as hwGetRtsp does.
  return fmt::format("rtsp://{}:{}@{}:{}/rtsp/playback?channel={}&subtype=0&starttime={}&endtime={}&trackID=1",
                     s.Username, s.Password, s.Ip, "443", channelNumber, startTime, endTime);
}

// Failure is reported by an empty body and not by an error: each return leaves the error empty, so
// the caller cannot tell the reasons apart except in the log.
Result hwGetSnapshot(HuaweiDriver& d, const std::string& channelName, const NvrCommand& cmd) {
  const Result answer = d.hwSendRequest(d.Settings().BaseURL + "/Snapshot/Get", "POST", SnapshotRequest(channelName));
  if (!answer.ok()) {
    QLOG("error :", helpers::PeerText(answer.error));
  }
  std::string result;
  std::string image;
  // Failures are collected in this flag and not returned at once, so the checks below still run
  // and log what they find.
  bool good = answer.ok();
  if (good) {
    if (std::string err = DecodeSnapshotAnswer(answer.body, result, image); !err.empty()) {
      QLOG("Error decoding JSON response:", helpers::PeerText(err));
      good = false;
    }
  }
  // After a failed request result is still empty, so this branch is taken too. A decode that
  // failed inside "data" may already have set "success"; good then stays false from the step
  // above.
  if (result != "success") {
    if (answer.ok()) {
      QLOG("API request was not successful.");
    } else {
      QLOG("API request was not successful.", helpers::PeerText(answer.error));
    }
    good = false;
  }
  std::string picture;
  if (!DecodeBase64(image, picture)) {
    QLOG("Error", "illegal base64 data in the picture");
    good = false;
  }
  // Only a picture this request delivered whole is saved and sent: an earlier answer or a broken one would reach
  // the backend as this channel's picture.
  if (!good || picture.empty()) {
    return Result{};
  }
  {
    // The lock covers only the file. The upload below works from the text in memory, so another
    // request replacing the file cannot change which picture is sent.
    std::lock_guard lock(g_snapshot_mu);
    if (std::string err = helpers::ReplaceFile(kSnapshotFile, picture, helpers::FileMode::KeepOr(0644), true);
        !err.empty()) {
      // A failed save is only logged; the picture is still uploaded.
      QLOG("Error writing image data to file:", err);
    }
  }
  // The base64 text goes out as the NVR sent it; the decoded picture served for the check and the
  // local file.
  api::Result up = api::UploadBase64(image, cmd.ctx);
  if (!up.ok()) {
    QLOG("Error", helpers::PeerText(up.error));
    return Result{};
  }
  helpers::Println("Image file saved as snapshot.jpg");
  return Result{std::move(up.body), ""};
}

Result hwCmdSnapShot(HuaweiDriver& d, const NvrCommand& cmd) {
  // A channel without a good picture is listed with empty data; it never ends the command.
  return captureEachChannel(d, false, [&](const std::string& name) {
    return Result{hwGetSnapshot(d, name, cmd).body, ""};
  });
}

Result hwGetRtsp(HuaweiDriver& d, const std::string& channelNumber, const NvrCommand& cmd) {
  const CaptureArgs args = ExtractCaptureArgs(cmd.text);
  std::string file;
  // The file name is settled before the folder is opened or the NVR contacted, so a failure here
  // ends the command without a capture.
  if (std::string err = PrepareClipFile(channelNumber, args.videoFormat, file); !err.empty()) {
    return Result{"", err};
  }
  const NvrSettings& s = d.Settings();
  const std::string url = hwGetRtspUrl(s, channelNumber, args.startTime, args.endTime);
  QLOG("get rturl", helpers::PeerText(WithoutCredentials(url, s.Username, s.Password)));
  CaptureFolder folder;
  if (std::string err = folder.Open(); !err.empty()) {
    QLOG("Error", "Error get data from rtsp", err);
    return Result{"", err};
  }
  const std::string target = RtspCaptureTarget(url);
  const std::string path = folder.Path(file);
  // The first attempt takes its read options from the requested start and end times and is limited
  // by the folder's MaxBytes.
  const rtspclient::CaptureResult first =
      rtspclient::ReadRTSPToFile(target, path, PlaybackReadOptions(args.startTime, args.endTime, folder.MaxBytes()));
  if (!first.ok) {
    QLOG("Error", "Error get data from rtsp 1", CaptureErrorText(first.error));
    // The second attempt uses the same target, path and size limit, but passes a fixed 00:00:30 in
    // place of options built from the requested times.
    const rtspclient::CaptureResult second = rtspclient::RecordRTSP(target, path, "00:00:30", folder.MaxBytes());
    if (!second.ok) {
      QLOG("Error", "Error get data from rtsp 2", CaptureErrorText(second.error));
      // Both reasons: the first names what the recorder said, the second what ffmpeg made of it.
      return Result{"", first.error + "; " + second.error};
    }
  }
  api::Result up = api::UploadFile(path, cmd.ctx);
  // Keep comes after the upload has used the path and before its outcome is tested, so it is also
  // called for a clip whose upload failed.
  folder.Keep(file);
  if (!up.ok()) {
    QLOG("Error", helpers::PeerText(up.error));
    return Result{"", up.error};
  }
  return Result{std::move(up.body), ""};
}

Result hwCmdRecord(HuaweiDriver& d, const NvrCommand& cmd) {
  // Unlike snapshots, a failed channel query or a failed clip ends the command, and the channels
  // after it are not recorded.
  return captureEachChannel(d, true, [&](const std::string& name) {
    // The playback URL takes the numeric part of the channel name, while the result list keeps the
    // full name.
    Result answer = hwGetRtsp(d, extractNumericPart(name), cmd);
    if (!answer.ok()) {
      QLOG("Error get rtsp", CaptureErrorText(answer.error));
      return answer;
    }
    helpers::Println("Channel Name", helpers::PeerText(name), "recordData", helpers::PeerText(answer.body));
    return answer;
  });
}

std::string RecordTypeText(int64_t type) {
  switch (type) {
    case 1:
    case 3:
      return "time";
    case 2:
      return "motion";
    default:
      return "";
  }
}

std::string parseResponse(const std::string& answer, int month, int year, DailyDistributionResponse& out) {
  // Cleared first, so after an error out holds no days from an earlier month.
  out = DailyDistributionResponse{};
  nlohmann::json doc;
  if (std::string err = encoding::ParseJSON(answer, doc); !err.empty()) {
    return err;
  }
  if (!doc.is_object()) {
    return fmt::format("cannot decode {} into the month answer", encoding::JSONKindName(doc));
  }
  std::vector<int64_t> hasRec;
  std::vector<int64_t> types;
  if (const auto data = doc.find("data"); data != doc.end() && !data->is_null()) {
    if (!data->is_object()) {
      return fmt::format("cannot decode {} into member \"data\"", encoding::JSONKindName(*data));
    }
    if (std::string err = intList(*data, "is_has_rec", hasRec); !err.empty()) {
      return err;
    }
    if (std::string err = intList(*data, "record_type", types); !err.empty()) {
      return err;
    }
  }
  const int days = DaysInMonth(year, month);
  // This check makes the indexing below valid. February 2024 needs 29 values in both lists: 28 are
  // refused, while of 31 the first 29 are used.
  if (hasRec.size() < static_cast<size_t>(days) || types.size() < static_cast<size_t>(days)) {
    return fmt::format("month answer for {:02d}/{} holds {} is_has_rec and {} record_type values for {} days", month,
                       year, hasRec.size(), types.size(), days);
  }
  out.month = month;
  out.year = year;
  for (int day = 1; day <= days; ++day) {
    const auto i = static_cast<size_t>(day - 1);
    // Day 1 reads index 0, and the day number also serves as the id. Only the value 1 counts as
    // recorded; any other integer gives false.
    out.days.push_back(DayData{day, day, hasRec[i] == 1, RecordTypeText(types[i])});
  }
  return "";
}

std::string MonthResultJSON(const DailyDistributionResponse& r) {
  encoding::JsonWriter w;
  w.BeginObject();
  w.Key("track_daily_distribution");
  w.BeginObject();
  w.Key("day_list");
  w.BeginObject();
  w.Key("days");
  w.BeginArray();
  for (const DayData& d : r.days) {
    w.BeginObject();
    w.Field("day_of_month", d.day_of_month);
    w.Field("id", d.id);
    w.Field("record", d.record);
    w.Field("record_type", d.record_type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("track_daily_param");
  w.BeginObject();
  w.Field("month_of_year", r.month);
  w.Field("year", r.year);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result hwGetDataDistribution(HuaweiDriver& d, int year, int month, int64_t /*channel: not part of the request*/) {
  return d.hwSendRequest(d.Settings().BaseURL + "/Playback/SearchMonth/Get", "POST", MonthRequest(year, month));
}

Result hwGetDateDistributionData(HuaweiDriver& d, int64_t channel) {
  // Held through the queries, the write, the minifying and the upload, because all channels use
  // the same file and it must not change between those steps.
  std::lock_guard lock(DayDistributionMutex());
  if (std::string err = EmptyDayDistributionFile(); !err.empty()) {
    QLOG("error: hwGetDateDistribution writing to JSON file:", err);
    return Result{"", err};
  }
  std::string text = "[";
  bool first = true;
  // A month that fails to load or decode is logged and skipped. If all of them fail, the text is
  // "[]" and is still written and uploaded.
  for (const auto& [year, month] : DistributionMonths(helpers::Now())) {
    const Result answer = hwGetDataDistribution(d, year, month, channel);
    if (!answer.ok()) {
      QLOG("error: getDataDistribution", helpers::PeerText(answer.error));
      continue;
    }
    DailyDistributionResponse result;
    if (std::string err = parseResponse(answer.body, month, year, result); !err.empty()) {
      QLOG("Error:", helpers::PeerText(err));
      continue;
    }
    // The comma depends on whether an entry has been written, not on the month's position: if the
    // first month is skipped and two follow, the text is still a valid list of two.
    text += first ? "" : ",";
    first = false;
    // The month is already a JSON object, so it is inserted without quotes.
    text += fmt::format("{{\n            \"channel\": {},\n            \"data\": {}\n        }}", channel,
                        MonthResultJSON(result));
  }
  text += "]";
  if (std::string err = helpers::ReplaceFile(kDayDistributionFile, text, helpers::FileMode::KeepOr(0644), true);
      !err.empty()) {
    QLOG("error: hwGetDateDistribution writing to JSON file:", err);
    return Result{"", err};
  }
  // Source and target are the same file, so the upload below sends the minified form, while the
  // returned text keeps its line breaks and spaces.
  if (std::string err = helpers::MinifyJSONFile(kDayDistributionFile, kDayDistributionFile); !err.empty()) {
    QLOG("error: hwGetDateDistribution minifying JSON file:", err);
    return Result{"", err};
  }
  const api::Result up = api::UploadFileDateDistribution(kDayDistributionFile);
  if (!up.ok()) {
    QLOG("error: Error UploadFileDateDistribution", helpers::PeerText(up.error));
    return Result{"", up.error};
  }
  QLOG("sendToApi", helpers::PeerText(up.body));
  return Result{std::move(text), ""};
}

Result hwGetDateDistribution(HuaweiDriver& d) {
  HwChannelData channels;
  if (Result stop; !channelList(d, true, channels, stop)) {
    return stop;
  }
  for (const auto& [name, ch] : channels.channel_info) {
    helpers::Println("channelName", helpers::PeerText(name));
    int64_t number = 0;
    // A name without a usable number ends the command here; channels handled before it have
    // already been uploaded.
    if (std::string err = ParseDecimal(extractNumericPart(name), number); !err.empty()) {
      QLOG("Error converting channel ID to integer:", helpers::PeerText(err));
      return Result{"", err};
    }
    // Each channel replaces the shared file and uploads it before the next begins, so afterwards
    // the file holds the last channel handled.
    if (Result r = hwGetDateDistributionData(d, number); !r.ok()) {
      QLOG("Error get date distribution", helpers::PeerText(r.error));
      return Result{"", r.error};
    }
  }
  // The days have gone out through the uploads, so the command answers with a fixed empty list,
  // also when there are no channels.
  return Result{"[]", ""};
}

}  // namespace pack_nvr
