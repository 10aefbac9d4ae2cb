// Snapshots, clips, recording search and recording days of the Hikvision driver (see captures.h).
#include "pack_nvr/hikvision/captures.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "encoding/json_value.h"
#include "handler/uuid.h"
#include "helpers/date_text.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/minify_json.h"
#include "helpers/peer_text.h"
#include "helpers/percent.h"
#include "pack_nvr/capture_common.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/hikvision/records.h"
#include "pack_nvr/xml_decode.h"
#include "rtspclient/ffmpeg_runners.h"
#include "rtspclient/rtsp_client.h"
#include "rtspclient/url_mask.h"

namespace pack_nvr {
namespace {

using ChannelCapture = Result (*)(HikvisionDriver& d, const std::string& streamId, const NvrCommand& cmd);

// The channel query hands back the device's XML, not its decoded list, so both users in this file,
// the capture loop and the recording-day command, decode the body again through this helper.
std::string decodeChannels(const std::string& body, HkChannelInfoList& list) {
  return DecodeXMLDocument(body, [&](const pugi::xml_node& root) { return DecodeChannelInfoList(root, list); });
}

// Captures every online channel, one after the other; the first capture that yields no upload answer ends the
// command (the channels before it stay uploaded).
Result captureOnlineChannels(HikvisionDriver& d, const NvrCommand& cmd, ChannelCapture capture) {
  const Result channels = d.hkGetSystemInfoChannel();  // a failure leaves an empty answer, refused below
  HkChannelInfoList list;
  if (std::string err = decodeChannels(channels.body, list); !err.empty()) {
    helpers::Print(fmt::format("Error parsing XML: {}\n", helpers::PeerText(err)));
    return Result{"", err};
  }
  // Results are gathered here and encoded after the loop, so an early return drops the entries of
  // channels already captured although their files stay uploaded.
  std::vector<api::ApiFileResult> results;
  for (const HkChannelInfo& ch : list.channels) {
    // Zero means offline, the same test hkGetSystemInfoChannel uses to mark a channel. Such a
    // channel is passed over and gets no entry in the result list.
    if (ch.InsertChanNo == 0) {
      continue;
    }
    const std::string id = std::to_string(ch.id);
    // Two names come from one id: channel 3 is requested from the recorder as stream "303" but
    // reported in the result list as "CH3".
    const Result answer = capture(d, genCHid(id), cmd);
    if (!answer.ok()) {
      return answer;  // the capture or its upload failed, and said why in the log
    }
    if (std::string err = AppendCaptureResult("CH" + id, answer.body, results); !err.empty()) {
      return Result{"", err};
    }
  }
  // With no channel online the loop adds nothing, and the command still succeeds with the encoding
  // of an empty list.
  return Result{api::EncodeApiFileResults(results), ""};
}

// Last step of both capture kinds. The backend's answer becomes the body that
// captureOnlineChannels feeds to AppendCaptureResult; an upload error is logged here and then ends
// the whole command.
Result uploadCapture(const std::string& file, const NvrCommand& cmd) {
  api::Result up = api::UploadFile(file, cmd.ctx);
  if (!up.ok()) {
    QLOG("error: Error upload file", helpers::PeerText(up.error));
    return Result{"", up.error};
  }
  return Result{std::move(up.body), ""};
}

// "YYYYMMDDTHHMMSSZ" as "YYYY-MM-DD HH:MM:SS"; "" or the error.
std::string compactTime(const std::string& text, std::string& out) {
  helpers::DateText d;
  switch (helpers::ReadDateText(text, helpers::DateLayout::Compact, d)) {
    case helpers::DateFault::None:
      break;
    case helpers::DateFault::Shape:
      return fmt::format("parsing time \"{}\" as \"20060102T150405Z\": cannot parse", text);
    // Covers the remaining faults: the text has the right shape but a field lies outside its
    // range. The two messages differ so that the log shows which case occurred.
    default:
      return fmt::format("parsing time \"{}\": value out of range", text);
  }
  // Written on success alone, so after an error the caller's field keeps its old value.
  // "20240305T070809Z" becomes "2024-03-05 07:08:09"; the result carries no zone mark.
  out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return "";
}

// The first value of `key` in the query of a URL's rest ("/path?a=1&b=2#frag"); "" when absent or unreadable.
std::string queryValue(const std::string& rest, const std::string& key) {
  const size_t q = rest.find('?');
  if (q == std::string::npos) {
    return "";
  }
  std::string_view query(rest);
  // Cuts out what lies between '?' and '#'. For "/path?a=1&b=2#frag" the '?' is at 5 and the '#'
  // at 13, so 13 - 5 - 1 = 7 characters remain: "a=1&b=2". Without a '#' the rest of the text is
  // taken.
  query =
      query.substr(q + 1, rest.find('#', q) == std::string::npos ? std::string_view::npos : rest.find('#', q) - q - 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair has no '&' after it; setting the view to empty is what ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // A pair with a broken escape is passed over.
    bool brokenName = false;
    bool brokenValue = false;
    // Names are decoded before the comparison, so a key written with escapes still matches. A pair
    // without '=' is all name and has an empty value.
    const std::string name = helpers::PercentDecode(pair.substr(0, eq), helpers::Plus::Blank, &brokenName);
    const std::string value = helpers::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), helpers::Plus::Blank, &brokenValue);
    // The first readable match wins; later pairs with the same name are not looked at.
    if (!brokenName && !brokenValue && name == key) {
      return value;
    }
  }
  return "";
}

}  // namespace

// Days are appended to the caller's vector, which is not cleared first. The first error is kept in
// err while the walk runs on, and later days are skipped. The day in which it occurred is still
// appended, half read, so a caller must discard the vector on error, as hkGetDataDistribution
// does.
std::string DecodeDayList(const std::string& body, std::vector<HkDay>& days) {
  return DecodeXMLDocument(body, [&](const pugi::xml_node& root) {
    std::string err;
    ForEachChild(root, "dayList", [&](pugi::xml_node list) {
      ForEachChild(list, "day", [&](pugi::xml_node node) {
        if (!err.empty()) {
          return;
        }
        HkDay day;
        // Once err is set the parser is no longer called, so the first error is the one reported
        // and later fields keep their defaults. The next two numeric and boolean fields follow the
        // same pattern.
        ForEachChild(node, "id",
                     [&](pugi::xml_node n) { err = err.empty() ? ParseXmlInt(ElementText(n), day.id) : err; });
        ForEachChild(node, "dayOfMonth",
                     [&](pugi::xml_node n) { err = err.empty() ? ParseXmlInt(ElementText(n), day.dayOfMonth) : err; });
        ForEachChild(node, "record",
                     [&](pugi::xml_node n) { err = err.empty() ? ParseXmlBool(ElementText(n), day.record) : err; });
        ForEachChild(node, "recordType", [&](pugi::xml_node n) { day.recordType = ElementText(n); });
        days.push_back(std::move(day));
      });
    });
    return err;
  });
}

nlohmann::json DayEntry(int64_t track, int year, int month, const std::vector<HkDay>& days) {
  // Starts as null, which nlohmann::json turns into an array on the first push_back. A month
  // without days is therefore written as "days": null, not as an empty array.
  nlohmann::json list = nullptr;
  for (const HkDay& d : days) {
    list.push_back({{"day_of_month", d.dayOfMonth}, {"id", d.id}, {"record", d.record}, {"record_type", d.recordType}});
  }
  return {{"channel", track},
          {"data",
           {{"track_daily_distribution", {{"day_list", {{"days", list}}}}},
            {"track_daily_param", {{"month_of_year", month}, {"year", year}}}}}};
}

std::string DayFileText(const nlohmann::json& entries) {
  // The third argument leaves UTF-8 characters unescaped. The replace handler is needed because
  // dump by default throws on bytes that are not valid UTF-8.
  return entries.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Tells an empty or whitespace-only day file, which holds no entries yet, from one that must parse
// as JSON. An empty string counts as blank.
bool blank(const std::string& s) {
  for (const char c : s) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string genCHid(const std::string& id) { return id + "0" + id; }

std::string gsbSnapshotUrl(const NvrSettings& s, const std::string& streamId) {
  return fmt::format("rtsp://{}:{}@{}/ISAPI/streaming/channels/{}", s.Username, s.Password, s.Ip, streamId);
}

// Names port 554, the standard RTSP port, explicitly; the snapshot URL leaves the port out. The
// track is a stream id such as "101", and both times go into the query as the command gave them.
std::string hkGetRtspUrl(const NvrSettings& s, const std::string& streamId, const std::string& startTime,
                         const std::string& endTime) {
  return fmt::format("rtsp://{}:{}@{}:{}/ISAPI/Streaming/tracks/{}?starttime={}&endtime={}", s.Username, s.Password,
                     s.Ip, "554", streamId, startTime, endTime);
}

// Runs gsbGetSnapshot on the online channels through the shared loop, and prints the finished list
// only when every one of those captures was uploaded.
Result hkCmdSnapShot(HikvisionDriver& d, const NvrCommand& cmd) {
  Result r = captureOnlineChannels(d, cmd, &gsbGetSnapshot);
  if (r.ok()) {
    helpers::Println("resultJSON", helpers::PeerText(r.body));
  }
  return r;
}

Result hkCmdRecord(HikvisionDriver& d, const NvrCommand& cmd) { return captureOnlineChannels(d, cmd, &hkGetRtsp); }

Result gsbGetSnapshot(HikvisionDriver& d, const std::string& streamId, const NvrCommand& cmd) {
  ExtractCaptureArgs(cmd.text);
  const std::string file = "image_" + streamId + ".jpeg";
  // The name depends on the stream alone, "303" giving "image_303.jpeg", so successive snapshots
  // of a channel share it. The earlier picture has to go first; if it cannot, the command ends
  // before the stream is opened.
  if (std::string err = RemoveStaleCapture(file); !err.empty()) {
    QLOG("error: Error get data from rtsp", err);
    return Result{"", err};
  }
  const NvrSettings& s = d.Settings();
  const std::string url = gsbSnapshotUrl(s, streamId);
  // The URL holds the user name and password. Only this masked form may be printed or logged,
  // while the capture itself needs the full one.
  const std::string shown = WithoutCredentials(url, s.Username, s.Password);
  QLOG("snapshot_rtsp_url:", helpers::PeerText(shown));
  helpers::Println(helpers::PeerText(shown));
  CaptureFolder folder;
  // The folder must be open before its Path and MaxBytes are used for the capture.
  if (std::string err = folder.Open(); !err.empty()) {
    QLOG("error: Error get data from rtsp", err);
    return Result{"", err};
  }
  const rtspclient::CaptureResult cap =
      rtspclient::StreamAndSnapshotRTSP(RtspCaptureTarget(url), folder.Path(file), "00:00:01", folder.MaxBytes());
  if (!cap.ok) {
    QLOG("error: Error get data from rtsp", CaptureErrorText(cap.error));
    return Result{"", cap.error.empty() ? "capture failed" : cap.error};
  }
  Result up = uploadCapture(folder.Path(file), cmd);
  // Comes after the upload, which reads the file from its path inside the folder. It runs whether
  // or not the upload succeeded; a failed capture has already returned above.
  folder.Keep(file);
  return up;
}

Result hkGetRtsp(HikvisionDriver& d, const std::string& streamId, const NvrCommand& cmd) {
  const CaptureArgs args = ExtractCaptureArgs(cmd.text);
  // The "mp4" shown for a missing format is for this print alone. PrepareClipFile receives the
  // format as given, possibly empty, and supplies the file name.
  helpers::Println("videoFormat", helpers::PeerText(args.startTime), helpers::PeerText(args.endTime),
                   helpers::PeerText(args.videoFormat.empty() ? "mp4" : args.videoFormat));
  std::string file;
  if (std::string err = PrepareClipFile(streamId, args.videoFormat, file); !err.empty()) {
    return Result{"", err};
  }
  const NvrSettings& s = d.Settings();
  const std::string url = hkGetRtspUrl(s, streamId, args.startTime, args.endTime);
  QLOG("rtsp_url:", helpers::PeerText(WithoutCredentials(url, s.Username, s.Password)));
  CaptureFolder folder;
  if (std::string err = folder.Open(); !err.empty()) {
    QLOG("Error", "Error get data from rtsp", err);
    return Result{"", err};
  }
  // The start and end times are used twice: in the URL, where they tell the recorder which footage
  // to play, and in the read options, next to the folder's byte limit.
  const rtspclient::CaptureResult cap = rtspclient::ReadRTSPToFile(
      RtspCaptureTarget(url), folder.Path(file), PlaybackReadOptions(args.startTime, args.endTime, folder.MaxBytes()));
  if (!cap.ok) {
    // The reason goes into the log and becomes the command's error: an empty upload answer would only show up
    // as an answer that does not decode.
    QLOG("Error", "Error get data from rtsp", CaptureErrorText(cap.error));
    return Result{"", cap.error};
  }
  Result up = uploadCapture(folder.Path(file), cmd);
  folder.Keep(file);
  return up;
}

// The channel id is turned into a track id first, so channel 2 searches track 202. The result
// position is fixed at 0 and the caller sends one request, so matches beyond maxResults are not
// fetched. The spelling of searchResultPostion is ISAPI's own and must stay.
std::string SearchDescription(const std::string& searchId, const CaptureArgs& args) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><CMSearchDescription><searchID>{}</searchID>"
      "<trackList><trackID>{}</trackID></trackList><timeSpanList><timeSpan><startTime>{}</startTime>"
      "<endTime>{}</endTime></timeSpan></timeSpanList><maxResults>{}</maxResults>"
      "<searchResultPostion>0</searchResultPostion><metadataList>"
      "<metadataDescriptor>//recordType.meta.std-cgi.com</metadataDescriptor></metadataList>"
      "</CMSearchDescription>",
      XmlEscape(searchId), XmlEscape(genCHid(args.channelId)), XmlEscape(args.startTime), XmlEscape(args.endTime),
      args.maxResult);
}

std::string DecodeSearchAnswer(const std::string& body, std::vector<std::string>& uris) {
  uris.clear();
  return DecodeXMLDocument(body, [&](const pugi::xml_node& root) {
    if (std::string err = ExpectRoot(root, "CMSearchResult"); !err.empty()) {
      return err;
    }
    std::string err;
    // Keeps the first error. The fields after it are still parsed, but their errors no longer
    // replace it.
    const auto check = [&](std::string e) {
      if (err.empty()) {
        err = std::move(e);
      }
    };
    // The status, the match count and the track ids are parsed to validate the answer: a malformed
    // one fails the decoding. Only the playback URIs reach the caller.
    bool status = false;
    int64_t count = 0;
    ForEachChild(root, "responseStatus", [&](pugi::xml_node n) { check(ParseXmlBool(ElementText(n), status)); });
    ForEachChild(root, "numOfMatches", [&](pugi::xml_node n) { check(ParseXmlInt(ElementText(n), count)); });
    ForEachChild(root, "matchList", [&](pugi::xml_node list) {
      ForEachChild(list, "searchMatchItem", [&](pugi::xml_node item) {
        int64_t track = 0;
        ForEachChild(item, "trackID", [&](pugi::xml_node n) { check(ParseXmlInt(ElementText(n), track)); });
        // Each match item adds exactly one entry, empty when it has no playbackURI, so the entries
        // keep the order and number of the items. If an item has several, the last one wins.
        std::string uri;
        ForEachChild(item, "mediaSegmentDescriptor", [&](pugi::xml_node seg) {
          ForEachChild(seg, "playbackURI", [&](pugi::xml_node n) { uri = ElementText(n); });
        });
        uris.push_back(std::move(uri));
      });
    });
    return err;
  });
}

std::string SearchEntries(const std::vector<std::string>& uris, std::vector<SearchResult>& out) {
  out.clear();
  for (size_t i = 0; i < uris.size(); ++i) {
    rtspclient::UrlParts parts;
    std::string err;
    if (!rtspclient::ParseURL(uris[i], parts, err)) {
      helpers::Println("Error parsing URI:", helpers::PeerText(err));
      return err;
    }
    SearchResult entry;
    // Numbers follow the position in the answer and start at 1.
    entry.No = static_cast<int64_t>(i) + 1;
    entry.FileName = queryValue(parts.rest, "name");
    int64_t size = 0;
    // A size that cannot be read is tolerated and counts as 0, unlike an unreadable time, which
    // ends the whole conversion below.
    if (!ParseDecimal(queryValue(parts.rest, "size"), size).empty()) {
      size = 0;
    }
    // Pairs each query key with the field it fills, so both times share one conversion and one
    // error path. On an error the entries made so far stay in out, and hkGetContentSearch discards
    // them.
    for (const auto& [key, field] : {std::pair{"starttime", &entry.StartTime}, std::pair{"endtime", &entry.EndTime}}) {
      if (std::string terr = compactTime(queryValue(parts.rest, key), *field); !terr.empty()) {
        QLOG("Error parsing time:", helpers::PeerText(terr));
        return terr;
      }
    }
    // Whole units of 1024 * 1024 bytes, rounded down: 5000000 bytes give "4 MB", and anything
    // below 1048576 gives "0 MB".
    entry.FileSize = fmt::format("{} MB", size / 1048576);
    out.push_back(std::move(entry));
  }
  return "";
}

Result hkGetContentSearch(HikvisionDriver& d, const NvrCommand& cmd) {
  const CaptureArgs args = ExtractCaptureArgs(cmd.text);
  // A new search id is generated for each command, so separate searches do not share one.
  const std::string body = SearchDescription(handler::GenerateUUID(), args);
  const Result answer = d.hkSendRequest(d.Settings().BaseURL + "/ContentMgmt/search", "POST", body);
  if (!answer.ok()) {
    return answer;
  }
  std::vector<std::string> uris;
  if (std::string err = DecodeSearchAnswer(answer.body, uris); !err.empty()) {
    return Result{"", err};
  }
  std::vector<SearchResult> entries;
  if (std::string err = SearchEntries(uris, entries); !err.empty()) {
    return Result{"", err};
  }
  return Result{ToJSON(entries), ""};
}

std::string DayRequest(int year, int month) {
  // The month is written without padding: March 2024 gives <year>2024</year> and
  // <monthOfYear>3</monthOfYear>.
  return fmt::format("<trackDailyParam><year>{}</year><monthOfYear>{}</monthOfYear></trackDailyParam>", year, month);
}

Result hkGetDateDistribution(HikvisionDriver& d) {
  // Held until the upload has finished. hkGetDataDistribution reads and rewrites the same file
  // without locking, so it relies on this lock; releasing it earlier would let another command
  // empty or change the file before it is sent.
  std::lock_guard lock(DayDistributionMutex());
  // The months below are appended to what the file holds, so it must start empty or entries of an
  // earlier run would be uploaded again.
  if (std::string err = EmptyDayDistributionFile(); !err.empty()) {
    QLOG("error: hkGetDateDistribution writing to JSON file:", err);
    return Result{"", err};
  }
  const Result channels = d.hkGetSystemInfoChannel();
  if (!channels.ok()) {
    QLOG("error: Error hkGetSystemInfoChannel", helpers::PeerText(channels.error));
    return channels;
  }
  HkChannelInfoList list;
  if (std::string err = decodeChannels(channels.body, list); !err.empty()) {
    QLOG(fmt::format("Error parsing XML: {}", helpers::PeerText(err)));
    return Result{"", err};
  }
  for (const HkChannelInfo& ch : list.channels) {
    if (ch.InsertChanNo == 0) {
      continue;
    }
    int64_t track = 0;
    // The day request and the file entry carry the track as a number: channel 12 gives the text
    // "12012" and then 12012. A text that does not fit ends the command before the upload.
    if (std::string err = ParseDecimal(genCHid(std::to_string(ch.id)), track); !err.empty()) {
      QLOG("error: Error strconv.Atoi", helpers::PeerText(err));
      return Result{"", err};
    }
    // Returns nothing: months that failed are in the log, and the upload goes ahead with the
    // entries that were written.
    hkGetDateDistributionData(d, track);
  }
  const api::Result up = api::UploadFileDateDistribution(kDayDistributionFile);
  if (!up.ok()) {
    QLOG("error: Error UploadFileDateDistribution", helpers::PeerText(up.error));
    return Result{"", up.error};
  }
  QLOG("sendToApi", helpers::PeerText(up.body));
  return Result{"[]", ""};
}

void hkGetDateDistributionData(HikvisionDriver& d, int64_t track) {
  for (const auto& [year, month] : DistributionMonths(helpers::Now())) {
    // One request and one file update per month, so a failed request costs its own month and the
    // loop carries on with the next.
    if (Result r = hkGetDataDistribution(d, year, month, track); !r.ok()) {
      QLOG("error: getDataDistribution", helpers::PeerText(r.error));
    }
  }
}

// Appends by reading the whole file, adding one entry and writing it all back. The caller must
// hold DayDistributionMutex, since two such rounds at once could lose an entry.
Result hkGetDataDistribution(HikvisionDriver& d, int year, int month, int64_t track) {
  struct stat st {};
  if (::stat(kDayDistributionFile, &st) != 0) {
    if (errno == ENOENT) {
      // Opened without O_TRUNC, so a file that appears between the stat and this call keeps its
      // content. The descriptor is closed at the end of this block; creating the file is its sole
      // purpose.
      const helpers::UniqueFd fd(::open(kDayDistributionFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!fd.valid()) {
        const std::string err = helpers::PathErrorText("open", kDayDistributionFile, errno);
        QLOG("Error creating JSON file", "fileName :", err);
        return Result{"", err};
      }
    } else {
      QLOG("available_nvr_distribution_days.json other error");
    }
  }
  const std::string url = fmt::format("{}/ContentMgmt/record/tracks/{}/dailyDistribution", d.Settings().BaseURL, track);
  const Result answer = d.hkSendRequest(url, "POST", DayRequest(year, month));
  if (!answer.ok()) {
    QLOG("Error creating HTTP request:", helpers::PeerText(answer.error));
    return answer;
  }
  std::vector<HkDay> days;
  if (std::string err = DecodeDayList(answer.body, days); !err.empty()) {
    QLOG("Error decoding XML:", helpers::PeerText(err));
    return Result{"", err};
  }
  // The file is read after the recorder's answer has been decoded, so a failed request or a bad
  // answer leaves it untouched.
  std::string content;
  if (::access(kDayDistributionFile, F_OK) == 0) {
    if (std::string err = helpers::ReadFileCapped(kDayDistributionFile, helpers::kMaxMinifyInput, content);
        !err.empty()) {
      QLOG("Error reading existing JSON file:", err);
      return Result{"", err};
    }
  }
  nlohmann::json entries = nlohmann::json::array();
  // A blank file is not valid JSON and would fail to parse; it stands for an empty list. A file
  // holding the literal null is treated the same way just below.
  if (!blank(content)) {
    std::string err = encoding::ParseJSON(content, entries);
    if (err.empty() && entries.is_null()) {
      entries = nlohmann::json::array();
    }
    // Content of another shape is refused, not overwritten: the append needs an array, and its
    // elements must be objects like those DayEntry builds.
    if (err.empty() && (!entries.is_array() ||
                        std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.is_object(); }))) {
      err = "the file is not a JSON list of objects";
    }
    if (!err.empty()) {
      helpers::Println("Error decoding existing JSON:", err);
      return Result{"", err};
    }
  }
  entries.push_back(DayEntry(track, year, month, days));
  if (std::string err =
          helpers::ReplaceFile(kDayDistributionFile, DayFileText(entries), helpers::FileMode::KeepOr(0644), true);
      !err.empty()) {
    helpers::Println("Error writing to JSON file:", err);
    return Result{"", err};
  }
  // Source and target are the same file: the indented text just written is compacted in place, and
  // this happens again after every appended month.
  if (std::string err = helpers::MinifyJSONFile(kDayDistributionFile, kDayDistributionFile); !err.empty()) {
    helpers::Println("Error minify JSON file:", err);
    return Result{"", err};
  }
  return Result{"[]", ""};
}

}  // namespace pack_nvr
