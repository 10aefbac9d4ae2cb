// The capture-argument parser, the time conversions, ParseXML's document splitting and the search-result JSON.
#include "pack_nvr/capture_args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pack_nvr/hikvision/records.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/xml_decode.h"
#include "setting/config.h"

namespace {

// Checks the text side of the capture commands without a recorder: argument parsing, time
// conversion, XML splitting and field reading, and the JSON of a search result. Most tests walk a
// table of input and expected output. The parser is the exception to plain input and output,
// because it remembers the arguments of the last command; the fixture clears that memory and the
// settings before each of its tests. The XML tests hand ParseXML a decoder that writes into a
// local struct, so what stays in that struct shows which pieces were decoded.
TEST(TimeConversions, Table) {
  struct Case {
    const char* in;
    const char* wib;  // ConvertWIBToUTC
    const char* hk;   // ConvertHKtz
    const char* iso;  // FormatDateTime
    const char* why;  // the end of the error of an unreadable time
  };
  // WIB is seven hours ahead of UTC, so 03:00 on 6 May becomes 20:00 on 5 May, and 06:00 on 1
  // March 2024 falls back to 29 February because 2024 is a leap year. The other two conversions
  // keep the clock digits and change only the form, although their results end in Z as well.
  const Case cases[] = {
      {"2024-05-06 03:00:00", "2024-05-05T20:00:00Z", "20240506T030000Z", "2024-05-06T03:00:00Z", ""},
      {"2024-01-01 05:59:59", "2023-12-31T22:59:59Z", "20240101T055959Z", "2024-01-01T05:59:59Z", ""},
      {"2024-03-01 06:00:00", "2024-02-29T23:00:00Z", "20240301T060000Z", "2024-03-01T06:00:00Z", ""},
      {"2024-05-06 23:59:59", "2024-05-06T16:59:59Z", "20240506T235959Z", "2024-05-06T23:59:59Z", ""},
      // Unreadable: wrong form, impossible date or time.
      {"2024-05-06T03:00:00", "", "", "", "cannot parse"},
      {"2024-05-06 03:00", "", "", "", "cannot parse"},
      {"2023-02-29 10:00:00", "", "", "", "day out of range"},
      {"2024-13-01 10:00:00", "", "", "", "month out of range"},
      {"2024-05-06 24:00:00", "", "", "", "hour, minute or second out of range"},
      {"2024-05-06 03:00:00 ", "", "", "", "cannot parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string e1, e2, e3;
    EXPECT_EQ(pack_nvr::ConvertWIBToUTC(c.in, &e1), c.wib);
    EXPECT_EQ(pack_nvr::ConvertHKtz(c.in, &e2), c.hk);
    EXPECT_EQ(pack_nvr::FormatDateTime(c.in, &e3), c.iso);
    // An empty ISO result marks the row as unreadable, and then all three conversions must report
    // an error; for a readable row none may.
    const bool bad = std::string(c.iso).empty();
    EXPECT_EQ(!e1.empty(), bad);
    EXPECT_EQ(!e2.empty(), bad);
    EXPECT_EQ(!e3.empty(), bad);
    if (bad) {
      // Only the FormatDateTime error is compared word for word. It quotes the input in full, so
      // the row with the trailing blank shows that blank inside the quotes.
      EXPECT_EQ(e3, std::string("parsing time \"") + c.in + "\" as \"2006-01-02 15:04:05\": " + c.why);
    }
  }
  std::string err;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_nvr::ConvertWIBToUTC("", &err), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Please enter a valid time string.\n");
  EXPECT_EQ(err, "") << "an empty time is no error";
}

class CaptureArgsTest : public testing::Test {
 protected:
  // The settings and the remembered arguments outlive a test. A recorder type left at huawei would
  // shift the times the next test expects unshifted.
  void SetUp() override {
    setting::Config().Reset();
    pack_nvr::ResetCaptureArgs();
  }
};

TEST_F(CaptureArgsTest, ParserKeepsWhatACommandDoesNotCarry) {
  struct Step {
    const char* text;
    pack_nvr::CaptureArgs want;
  };
  // Each row starts from what the row before it left, so the order matters. Channel 3 survives the
  // get_record rows, whose 12 is not a channel; a get_record with one time changes nothing; mkv
  // stays until a get_record ends in an empty fifth piece. An unreadable time is stored as empty
  // and the unreadable count "lots" as 0.
  const Step steps[] = {
      {"get_content_search#3#2024-05-06 00:00:00#2024-05-06 23:59:59",
       {"2024-05-06T00:00:00Z", "2024-05-06T23:59:59Z", "", "3", 50}},
      {"get_record#12#2024-05-06 10:00:00", {"2024-05-06T00:00:00Z", "2024-05-06T23:59:59Z", "", "3", 50}},
      {"get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00", {"20240506T100000Z", "20240506T100500Z", "", "3", 50}},
      {"get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00#mkv",
       {"20240506T100000Z", "20240506T100500Z", "mkv", "3", 50}},
      {"get_content_search#4#2024-05-06 00:00:00#bad#20", {"2024-05-06T00:00:00Z", "", "mkv", "4", 20}},
      {"get_content_search#4#x#y#lots", {"", "", "mkv", "4", 0}},
      {"get_record#12#bad#2024-05-06 10:05:00#", {"", "20240506T100500Z", "", "4", 0}},
      {"get_snapshot#12", {"", "20240506T100500Z", "", "4", 0}},
      {"something_else#1#2#3#4", {"", "20240506T100500Z", "", "4", 0}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(pack_nvr::ExtractCaptureArgs(s.text), s.want) << s.text;
    EXPECT_EQ(pack_nvr::LastCaptureArgs(), s.want) << s.text;
  }
}

TEST_F(CaptureArgsTest, HuaweiRecordTimesAreShiftedAndAnUnreadableOneAbortsTheCommand) {
  setting::Config().Set("monstats.nvr.tipe", std::string("huawei"));
  const auto got = pack_nvr::ExtractCaptureArgs("get_record#12#2024-05-06 10:00:00#2024-05-06 10:05:00");
  EXPECT_EQ(got.startTime, "2024-05-06T03:00:00Z");
  EXPECT_EQ(got.endTime, "2024-05-06T03:05:00Z");
  // This start time lacks its seconds. With the other recorder type such a time only becomes
  // empty, as in the table above; here it throws.
  EXPECT_THROW(pack_nvr::ExtractCaptureArgs("get_record#12#2024-05-06 10:00#2024-05-06 10:05:00"), std::exception);
  EXPECT_EQ(pack_nvr::LastCaptureArgs().startTime, "2024-05-06T03:00:00Z") << "an aborted parse stores nothing";
}

// Two commands parsing at once each keep their own values from parse to use.
TEST_F(CaptureArgsTest, ConcurrentCommandsNeverSeeEachOthersValues) {
  std::atomic<int> mismatches{0};
  // The channel doubles as the result limit and matches the day, so a single field taken from the
  // other thread is enough to count as a mismatch.
  auto worker = [&](const std::string& channel, const std::string& day) {
    for (int i = 0; i < 2000; ++i) {
      const auto args = pack_nvr::ExtractCaptureArgs("get_content_search#" + channel + "#2024-05-" + day +
                                                     " 00:00:00#2024-05-" + day + " 23:59:59#" + channel);
      if (args.channelId != channel || args.startTime != "2024-05-" + day + "T00:00:00Z" ||
          args.endTime != "2024-05-" + day + "T23:59:59Z" || args.maxResult != std::stoi(channel)) {
        ++mismatches;
      }
    }
  };
  // Standard output is shared by the whole process, so it is captured before the first thread
  // starts and released after both have ended.
  testing::internal::CaptureStdout();
  std::thread a(worker, "1", "01");
  std::thread b(worker, "2", "02");
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ParseXML, SplitsConcatenatedDocumentsAndDecodesEachInOrder) {
  // The returned decoder refers to the struct passed in, which must therefore outlive the ParseXML
  // call.
  const auto decodeTime = [](pack_nvr::HkTime& t) {
    return [&t](const pugi::xml_node& root) { return pack_nvr::DecodeTime(root, t); };
  };
  pack_nvr::HkTime t;
  t.timeZone = "keep";
  EXPECT_EQ(pack_nvr::ParseXML("", decodeTime(t)), "");
  EXPECT_EQ(pack_nvr::ParseXML(" \n ", decodeTime(t)), "");
  EXPECT_EQ(t.timeZone, "keep");

  // The second document has no time zone and a namespace prefix. Its local time replaces A with B,
  // while Z1 from the first document stays.
  const std::string two =
      "<?xml version=\"1.0\"?>\n<Time><localTime>A</localTime><timeZone>Z1</timeZone></Time>"
      "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<t:Time xmlns:t=\"urn:x\"><t:localTime>B</t:localTime></t:Time>\n";
  EXPECT_EQ(pack_nvr::ParseXML(two, decodeTime(t)), "");
  EXPECT_EQ(t.localTime, "B");
  EXPECT_EQ(t.timeZone, "Z1");

  // The first failing piece is the result; pieces before it have been decoded.
  pack_nvr::HkTime u;
  const std::string bad =
      "<Time><localTime>C</localTime></Time>\n<?xml?><Other/>\n<?xml?><Time><localTime>D</localTime></Time>";
  EXPECT_EQ(pack_nvr::ParseXML(bad, decodeTime(u)), "expected element type <Time> but have <Other>");
  EXPECT_EQ(u.localTime, "C");
}

TEST(XmlFields, IntegersAndBooleansMustParse) {
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  // An empty text reads as 0, but a lone blank is an error. Blanks around digits are accepted, and
  // the last two rows sit on either side of the largest 64-bit value.
  const IntCase ints[] = {{"", true, 0},
                          {"42", true, 42},
                          {" -7 ", true, -7},
                          {"+3", true, 3},
                          {" ", false, 0},
                          {"4x", false, 0},
                          {"0x10", false, 0},
                          {"1.0", false, 0},
                          {"9223372036854775807", true, INT64_MAX},
                          {"9223372036854775808", false, 0}};
  for (const IntCase& c : ints) {
    int64_t v = -1;
    EXPECT_EQ(pack_nvr::ParseXmlInt(c.text, v).empty(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Starts as true so that the empty text has to write false to pass.
  bool b = true;
  EXPECT_EQ(pack_nvr::ParseXmlBool("", b), "");
  EXPECT_FALSE(b);
  EXPECT_EQ(pack_nvr::ParseXmlBool(" True ", b), "");
  EXPECT_TRUE(b);
  EXPECT_NE(pack_nvr::ParseXmlBool("yes", b), "");
}

TEST(SearchResultJSON, IndentedByFourBlanksAndNullWhenEmpty) {
  EXPECT_EQ(pack_nvr::ToJSON({}), "null");
  EXPECT_EQ(pack_nvr::ToJSON({{1, "ch01_0001", "2024-05-06 00:00:00", "2024-05-06 01:00:00", "5 MB", ""},
                              {2, "a<b", "", "", "0 MB", "rtsp://x"}}),
            "[\n"
            "    {\n"
            "        \"no\": 1,\n"
            "        \"file_name\": \"ch01_0001\",\n"
            "        \"start_time\": \"2024-05-06 00:00:00\",\n"
            "        \"end_time\": \"2024-05-06 01:00:00\",\n"
            "        \"file_size\": \"5 MB\"\n"
            "    },\n"
            "    {\n"
            "        \"no\": 2,\n"
            "        \"file_name\": \"a\\u003cb\",\n"
            "        \"start_time\": \"\",\n"
            "        \"end_time\": \"\",\n"
            "        \"file_size\": \"0 MB\",\n"
            "        \"playback_uri\": \"rtsp://x\"\n"
            "    }\n"
            "]");
}

}  // namespace
