// The parts of the capture commands: stream ids, RTSP URLs and their logged form, recording-search entries, the
// months a day-distribution command asks for, the Huawei month answer, base64 pictures and clip names, and each
// capture's folder and byte budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "pack_nvr/capture_common.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/hikvision/captures.h"
#include "pack_nvr/huawei/captures.h"
#include "pack_nvr/spc/captures.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace pack_nvr;

// The id is the whole channel text, a "0", then the channel again, so "12" gives "12012". Nothing
// is padded or parsed as a number here.
TEST(CaptureNames, StreamIdsRepeatTheChannelAroundAZero) {
  EXPECT_EQ(genCHid("1"), "101");
  EXPECT_EQ(genCHid("2"), "202");
  EXPECT_EQ(genCHid("12"), "12012");
}

TEST(CaptureNames, UrlsFollowEachFamilyAndLogWithoutCredentials) {
  // The password holds a colon on purpose: the URLs carry it raw, and the stripping checked below
  // has to cope with more than one colon before the "@".
  const NvrSettings s{"10.0.0.5", "", "admin", "p:w", ""};
  EXPECT_EQ(gsbSnapshotUrl(s, "101"), "rtsp://admin:p:w@10.0.0.5/ISAPI/streaming/channels/101");
  EXPECT_EQ(
      hkGetRtspUrl(s, "202", "20240506T100000Z", "20240506T100500Z"),
      "rtsp://admin:p:w@10.0.0.5:554/ISAPI/Streaming/tracks/202?starttime=20240506T100000Z&endtime=20240506T100500Z");
  // The Huawei URL uses the plain channel twice, as channel and as trackID, while the Hikvision
  // one above takes a stream id such as "202". The times are copied through in the form given, so
  // each caller must format them for its own family.
  EXPECT_EQ(hwGetRtspUrl(s, "1", "2024-05-06T03:00:00Z", "2024-05-06T03:05:00Z"),
            "rtsp://admin:p:w@10.0.0.5:443/rtsp/playback?channel=1&subtype=0&starttime=2024-05-06T03:00:00Z"
            "&endtime=2024-05-06T03:05:00Z&trackID=1");
  // This URL asks for mode=real, so the two time arguments leave no trace in it; only the channel
  // reaches the ids parameter.
  EXPECT_EQ(spcGetRtspUrl(s, "3", "ignored", "ignored"), "rtsp://admin:p:w@10.0.0.5:554/mode=real&idc=1&ids=3");
  // The stripped form loses the "@" as well as the user name and password, and keeps the rest of
  // the URL intact.
  EXPECT_EQ(WithoutCredentials(gsbSnapshotUrl(s, "101"), s.Username, s.Password),
            "rtsp://10.0.0.5/ISAPI/streaming/channels/101");
}

TEST(CaptureNames, VideoFormatsThatCouldLeaveTheFolderAreRefused) {
  for (const char* ok : {"mp4", "mkv", "TS"}) {
    EXPECT_TRUE(SafeVideoFormat(ok)) << ok;
  }
  // Each entry breaks the rule differently: nothing at all, path separators, a space, a trailing
  // newline that a loose pattern match could let through, and 23 letters that are harmless except
  // for their length.
  for (const char* bad : {"", "../x", "mp4/../../etc", "a b", "mp4\n", "averyveryverylongformat"}) {
    EXPECT_FALSE(SafeVideoFormat(bad)) << bad;
  }
}

// Each playback URI becomes one entry, in input order, built from its query parameters alone. An
// unusable size does not fail the search, unlike an unusable time.
TEST(RecordingSearch, EntriesFromPlaybackUris) {
  const std::string base = "rtsp://10.0.0.5/Streaming/tracks/101/?starttime=20240506T080000Z&endtime=20240506T090000Z";
  std::vector<SearchResult> out;
  // Sizes are bytes cut down to whole units of 1048576: 5242880 gives "5 MB", while 1048575, one
  // byte short of a unit, gives "0 MB".
  ASSERT_EQ(SearchEntries({base + "&name=a%20b&size=5242880", base + "&name=b&size=1048575",
                           base + "&size=99999999999999999999999", base + "&size=abc"},
                          out),
            "");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].No, 1);
  EXPECT_EQ(out[0].FileName, "a b");
  // The compact time is only rewritten with separators; the hour stays 08 despite the Z, so no
  // time zone shift is applied.
  EXPECT_EQ(out[0].StartTime, "2024-05-06 08:00:00");
  EXPECT_EQ(out[0].EndTime, "2024-05-06 09:00:00");
  EXPECT_EQ(out[0].FileSize, "5 MB");
  EXPECT_EQ(out[1].FileSize, "0 MB");
  EXPECT_EQ(out[2].FileSize, "0 MB") << "a size that overflows reads as 0";
  EXPECT_EQ(out[3].FileSize, "0 MB");
  EXPECT_EQ(out[3].No, 4);
  // An empty argument serialises to null, not to an empty list, so whoever reads the output has to
  // accept null.
  EXPECT_EQ(ToJSON({}), "null");
}

// In order: no URL at all, a start time without its Z, 30 February, a missing start time, and hour
// 25. Dates are therefore checked against the calendar, not just for their digits.
TEST(RecordingSearch, UnreadableUrisAndTimesFailTheSearch) {
  const struct {
    const char* uri;
  } cases[] = {
      {"not a url"},
      {"rtsp://10.0.0.5/x?starttime=20240506T080000&endtime=20240506T090000Z"},
      {"rtsp://10.0.0.5/x?starttime=20240230T080000Z&endtime=20240506T090000Z"},
      {"rtsp://10.0.0.5/x?endtime=20240506T090000Z"},
      {"rtsp://10.0.0.5/x?starttime=20240506T250000Z&endtime=20240506T090000Z"},
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> out;
    EXPECT_NE(SearchEntries({c.uri}, out), "") << c.uri;
  }
}

TEST(RecordingSearch, DescriptionIsOneLineWithEscapedValues) {
  CaptureArgs args;
  // Markup characters in the channel show that escaping happens after the stream id is built: the
  // id is "1<x>01<x>", and both copies come out escaped in trackID.
  args.channelId = "1<x>";
  args.startTime = "2024-05-06T00:00:00Z";
  args.endTime = "2024-05-06T23:59:59Z";
  args.maxResult = 50;
  const std::string d = SearchDescription("6f1c1d3e-0000-4000-8000-000000000001", args);
  EXPECT_EQ(d.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix check: the XML
  // declaration and the root element follow each other with no gap.
  EXPECT_EQ(d.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><CMSearchDescription><searchID>", 0), 0u);
  EXPECT_NE(d.find("<trackID>1&lt;x&gt;01&lt;x&gt;</trackID>"), std::string::npos);
  EXPECT_NE(d.find("<startTime>2024-05-06T00:00:00Z</startTime><endTime>2024-05-06T23:59:59Z</endTime>"),
            std::string::npos);
  EXPECT_NE(d.find("<maxResults>50</maxResults><searchResultPostion>0</searchResultPostion>"), std::string::npos);
  EXPECT_NE(d.find("<metadataDescriptor>//recordType.meta.std-cgi.com</metadataDescriptor>"), std::string::npos);
}

// Pins the process to a fixed zone seven hours ahead of UTC, since POSIX TZ offsets count
// westwards and "WIB-7" means UTC+7. The results then don't depend on the machine's zone. tzset
// must follow each change of TZ for the C library to pick it up.
class DistributionMonthsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
      had_ = true;
    }
    ::setenv("TZ", "WIB-7", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string saved_;
  // Tells an unset TZ from one set to an empty string, so that TearDown can restore either state
  // exactly.
  bool had_ = false;
};

TEST_F(DistributionMonthsTest, MonthsBackCarryADayPastTheMonthEnd) {
  using P = std::vector<std::pair<int, int>>;
  // One month back from 31 March 2023 is 31 February, which normalises to 3 March, so March
  // appears twice and February not at all. Two months back is 31 January, a real date. Callers
  // must expect a repeated month.
  EXPECT_EQ(DistributionMonths(support::LocalTime(2023, 3, 31, 23, 30)), (P{{2023, 3}, {2023, 3}, {2023, 1}}));
  EXPECT_EQ(DistributionMonths(support::LocalTime(2024, 1, 15, 0, 10)), (P{{2024, 1}, {2023, 12}, {2023, 11}}));
  EXPECT_EQ(DistributionMonths(support::LocalTime(2024, 5, 6)), (P{{2024, 5}, {2024, 4}, {2024, 3}}));
}

TEST(HuaweiMonth, OneEntryPerDayWithTheRecordTypes) {
  // Index i stands for day i + 1. The defaults mean a motion recording on every day, and the lines
  // below change days 2 to 6 one at a time to cover the other codes.
  std::vector<int> rec(31, 1);
  std::vector<int> type(31, 2);
  rec[1] = 2;
  type[2] = 4;
  type[3] = 1;
  type[4] = 3;
  type[5] = 0;
  // Builds an answer from the first n days of both arrays, so the same data can serve months of
  // different lengths.
  const auto answer = [&](size_t n) {
    std::string r = "[", t = "[";
    for (size_t i = 0; i < n; ++i) {
      r += (i ? "," : "") + std::to_string(rec[i]);
      t += (i ? "," : "") + std::to_string(type[i]);
    }
    return R"({"result":"success","data":{"is_has_rec":)" + r + R"(],"record_type":)" + t + "]}}";
  };
  // 31 entries for February 2024 yield 29 days: surplus entries are dropped, and the leap year
  // comes from the year argument. parseResponse takes the month before the year.
  DailyDistributionResponse feb;
  ASSERT_EQ(parseResponse(answer(31), 2, 2024, feb), "");
  EXPECT_EQ(feb.days.size(), 29u);
  DailyDistributionResponse apr;
  ASSERT_EQ(parseResponse(answer(30), 4, 2024, apr), "");
  ASSERT_EQ(apr.days.size(), 30u);
  EXPECT_TRUE(apr.days[0].record);
  EXPECT_EQ(apr.days[0].record_type, "motion");
  EXPECT_FALSE(apr.days[1].record) << "is_has_rec 2 is no recording";
  // Type 4 here and type 0 on day 6 have no name, so the text stays empty and parsing still
  // succeeds. Types 1 and 3 both read as "time".
  EXPECT_EQ(apr.days[2].record_type, "");
  EXPECT_EQ(apr.days[3].record_type, "time");
  EXPECT_EQ(apr.days[4].record_type, "time");
  EXPECT_EQ(apr.days[5].record_type, "");
  EXPECT_EQ(apr.days[29].day_of_month, 30);
  EXPECT_EQ(apr.days[29].id, 30);
  EXPECT_EQ(MonthResultJSON(DailyDistributionResponse{{{1, 1, true, "motion"}}, 5, 2024}),
            R"({"track_daily_distribution":{"day_list":{"days":[{"day_of_month":1,"id":1,"record":true,)"
            R"("record_type":"motion"}]}},"track_daily_param":{"month_of_year":5,"year":2024}})");
}

TEST(HuaweiMonth, ShortOrMistypedAnswersFailTheMonth) {
  DailyDistributionResponse out;
  // May needs 31 entries, so two well-formed ones are too few. The others lack the arrays, give a
  // string or a fraction where integers belong, or are not a JSON object.
  const char* bad[] = {
      R"({"result":"success","data":{"is_has_rec":[1,1],"record_type":[1,1]}})",
      R"({"result":"success","data":{}})",
      R"({"result":"success","data":{"is_has_rec":"x","record_type":[]}})",
      R"({"result":"success","data":{"is_has_rec":[1.5],"record_type":[1]}})",
      "not json",
      "[]",
  };
  for (const char* b : bad) {
    EXPECT_NE(parseResponse(b, 5, 2024, out), "") << b;
  }
  // MonthRequest takes the year first, the reverse of parseResponse. The start date is the first
  // of the month, written month/day/year with zero padding, and the body is compared down to its
  // tabs.
  EXPECT_EQ(MonthRequest(2024, 5),
            "{\n\t\"data\": {\n\t\t\"channel\": [],\n\t\t\"stream_type\": \"Mainstream\",\n\t\t\"start_date\": "
            "\"05/01/2024\"\n\t}\n}");
}

TEST(HuaweiPicture, Base64IsReadStrictly) {
  std::string out;
  EXPECT_TRUE(DecodeBase64("Zm9v", out));
  EXPECT_EQ(out, "foo");
  EXPECT_TRUE(DecodeBase64("Zm9vYg==", out));
  EXPECT_EQ(out, "foob");
  // A line break after the padding is tolerated, though other stray characters are not.
  EXPECT_TRUE(DecodeBase64("Zm9vYmE=\r\n", out));
  EXPECT_EQ(out, "fooba");
  // Refused in turn: a length that is not a multiple of four, a character outside the alphabet,
  // three padding signs, padding inside a group, data after the padding, and a group with no valid
  // character.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=vYg==", "Zm9vYg==Zm9v", "@@@@"}) {
    EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
  }
}

TEST(CaptureNames, DecimalChannelIdsOnly) {
  int64_t v = 0;
  EXPECT_EQ(ParseDecimal("12012", v), "");
  EXPECT_EQ(v, 12012);
  // The 20-digit value is too large for int64_t and must give an error, not wrap or clamp. Leading
  // spaces and doubled signs are refused too.
  for (const char* bad : {"", "1a", "+-1", "99999999999999999999", " 1"}) {
    EXPECT_NE(ParseDecimal(bad, v), "") << bad;
  }
}

}  // namespace

// The limit is the requested period plus a 60-second margin. The period is capped at 24 hours
// before the margin is added, so nine days give 86460 seconds. When no forward period can be read
// from the two times, one hour applies instead.
TEST(CapturePlayback, SessionIsBoundedByThePeriodItAsksFor) {
  using std::chrono::seconds;
  struct Case {
    const char* start;
    const char* end;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"20240301T100000Z", "20240301T100500Z", seconds(5 * 60 + 60)},      // Hikvision form
      {"2024-03-01T03:00:00Z", "2024-03-01T03:00:30Z", seconds(30 + 60)},  // Huawei form
      {"20240301T000000Z", "20240310T000000Z", seconds(24 * 3600 + 60)},   // at most a day
      {"20240301T100500Z", "20240301T100000Z", std::chrono::hours(1)},     // backwards
      {"", "", std::chrono::hours(1)},                                     // unreadable
      {"20240301T1000Z", "20240301T100500Z", std::chrono::hours(1)},       // too few digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
    EXPECT_EQ(PlaybackReadOptions(c.start, c.end).max_duration, c.bound);
  }
}

namespace {

// Config() is shared by the whole process, so it is reset on both sides of each test; otherwise
// the limits set in the budget test would leak into others.
class CaptureFolderTest : public support::WorkDirTest {
 protected:
  void SetUp() override { setting::Config().Reset(); }
  void TearDown() override { setting::Config().Reset(); }
};

// Lists only the direct entries of the current directory. Their order is unspecified, so the tests
// look at the count alone.
std::vector<std::string> captureFolders() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    if (e.path().filename().string().rfind(".capture-", 0) == 0) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

TEST_F(CaptureFolderTest, EachCaptureHasItsOwnFolderAndKeepsOnlyWhatItMoves) {
  // A folder a crashed run left behind, with a clip in it.
  std::filesystem::create_directory(".capture-ab12cd");
  support::WriteFile(".capture-ab12cd/video_101.mp4", "abandoned");
  support::WriteFile("video_101.mp4", "an earlier capture");
  {
    CaptureFolder first;
    CaptureFolder second;
    // Opening the second folder must not sweep away the first, which has the same name prefix but
    // is still in use, while the leftover one has to go.
    ASSERT_EQ(first.Open(), "");
    ASSERT_EQ(second.Open(), "");
    EXPECT_NE(first.Path("video_101.mp4"), second.Path("video_101.mp4"));
    EXPECT_EQ(captureFolders().size(), 2u) << "the abandoned folder is gone, the live ones stay";
    support::WriteFile(first.Path("video_101.mp4"), "first");
    support::WriteFile(second.Path("video_101.mp4"), "second");
    support::WriteFile(second.Path("image_101.jpeg"), "not kept");
    // Keep puts the file into the working directory under the same name and replaces what is
    // there: first the earlier capture, then the first folder's clip.
    first.Keep("video_101.mp4");
    EXPECT_EQ(support::ReadFile("video_101.mp4"), "first");
    second.Keep("video_101.mp4");
    EXPECT_EQ(support::ReadFile("video_101.mp4"), "second");
  }
  // Leaving the scope removes both folders with whatever was not kept, so the picture is gone for
  // good.
  EXPECT_TRUE(captureFolders().empty());
  EXPECT_FALSE(std::filesystem::exists("image_101.jpeg"));
}

TEST_F(CaptureFolderTest, BudgetKeepsTheFreeSpaceFloorAndTheMaximum) {
  int64_t max = 0;
  ASSERT_EQ(CaptureBudget(max), "");
  EXPECT_EQ(max, int64_t{1024} * 1024 * 1024) << "a disk with more than 1.2 GB free: the default maximum";
  setting::Config().Set(kMaxCaptureKey, int64_t{5});
  ASSERT_EQ(CaptureBudget(max), "");
  EXPECT_EQ(max, 5 * 1024 * 1024);

  // A floor just below what is free leaves only the difference to write.
  int64_t free_mb = 0;
  // Finds the highest floor that still leaves a budget, one bit at a time: a step is kept only if
  // CaptureBudget accepts it. With 10 free, 8 and then 2 would be kept. Floors are in units of
  // 1024 * 1024 bytes, and even the largest one tried stays below 2^61 bytes, inside int64_t.
  for (int64_t step = int64_t{1} << 40; step > 0; step /= 2) {
    setting::Config().Set(kMinFreeKey, free_mb + step);
    if (CaptureBudget(max).empty()) {
      free_mb += step;
    }
  }
  // Raises the maximum far out of the way, so that the floor alone decides the budget.
  setting::Config().Set(kMaxCaptureKey, int64_t{1} << 30);
  setting::Config().Set(kMinFreeKey, free_mb);
  ASSERT_EQ(CaptureBudget(max), "");
  // The search is exact to one unit; the extra 256 units absorb space that other processes free
  // between the search and this call.
  EXPECT_LT(max, 1024 * 1024 + 256 * 1024 * 1024) << "less than what the floor leaves, whatever else writes";
  // A floor 1024 units above the measured limit is refused even if free space drifts a little in
  // the meantime.
  setting::Config().Set(kMinFreeKey, free_mb + 1024);
  const std::string err = CaptureBudget(max);
  EXPECT_EQ(err.rfind("not enough free space for a capture: ", 0), 0u) << err;
  CaptureFolder refused;
  // Open passes on the budget error unchanged and leaves no folder behind when it refuses.
  EXPECT_EQ(refused.Open(), err);
  EXPECT_TRUE(captureFolders().empty());
}

}  // namespace
