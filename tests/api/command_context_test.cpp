// The command-argument parser: the documented examples, the keep-previous-value rule, time texts, batch ids, and
// that every parse hands back its own copy even while other commands parse at the same time.
#include "api/command_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "api/seams.h"
#include "helpers/log.h"
#include "setting/config.h"
#include "support/fake_clock.h"

namespace {

// The parser carries values from one command to the next, so the context is cleared before each
// test. The site id is stored as the real 7.0, and the cases below expect it back as the text "7".
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setting::Config().Reset();
    setting::Config().Set("monstats.site-id", 7.0);
    api::ResetCommandContext();
  }
};

// want is compared as a whole, so a field that a row does not list must still hold its default.
struct ExtractCase {
  const char* name;
  const char* nvrTipe;
  const char* text;
  bool timeError;
  api::CommandContext want;
};

// Builds an expected context from pairs of member pointer and text. It reaches only the string
// members; others, such as NTPEnabled, keep their defaults.
api::CommandContext Ctx(std::initializer_list<std::pair<std::string api::CommandContext::*, const char*>> values) {
  api::CommandContext c;
  for (const auto& [member, v] : values) {
    c.*member = v;
  }
  return c;
}

using C = api::CommandContext;

TEST_F(ExtractTest, CommandsFromAFreshContext) {
  // Several rows fix partial results. After the impossible date 2023-02-29 the end time is still
  // read, but startTime and fileDate stay empty. In the row with empty pieces, the empty site id
  // and mark replace the usual "7" and "request", so a piece that is present but empty differs
  // from one that is absent.
  const std::vector<ExtractCase> cases = {
      {"full get_record", "hikvision", "get_record#12#2024-01-02 10:00:00#2024-01-02 10:05:00#mp4#request#a1b2", false,
       Ctx({{&C::siteID, "12"},
            {&C::action, "get_record"},
            {&C::startTime, "2024-01-02T10:00:00Z"},
            {&C::endTime, "2024-01-02T10:05:00Z"},
            {&C::fileDate, "2024-01-02"},
            {&C::videoFormat, "mp4"},
            {&C::mark, "request"},
            {&C::batchId, "a1b2"}})},
      {"unreadable start time", "hikvision", "get_record#12#2024-01-02 10:00", true,
       Ctx({{&C::siteID, "12"}, {&C::action, "get_record"}, {&C::mark, "request"}})},
      {"unreadable end time", "hikvision", "get_record#12#2024-01-02 10:00:00#tomorrow", true,
       Ctx({{&C::siteID, "12"},
            {&C::action, "get_record"},
            {&C::startTime, "2024-01-02T10:00:00Z"},
            {&C::fileDate, "2024-01-02"},
            {&C::mark, "request"}})},
      {"impossible date", "hikvision", "get_record#12#2023-02-29 10:00:00#2023-03-01 10:00:00", true,
       Ctx({{&C::siteID, "12"},
            {&C::action, "get_record"},
            {&C::endTime, "2023-03-01T10:00:00Z"},
            {&C::mark, "request"}})},
      {"spc sets only the site id", "spc", "get_record#12#2024-01-02 10:00:00#2024-01-02 10:05:00#mp4#x#y", false,
       Ctx({{&C::siteID, "12"}, {&C::action, "get_record"}, {&C::mark, "request"}})},
      {"get_record without arguments takes the configured site id", "hikvision", "get_record", false,
       Ctx({{&C::siteID, "7"}, {&C::action, "get_record"}, {&C::mark, "request"}})},
      {"set_ntp with a non-exact true", "hikvision", "set_ntp#TRUE", false,
       Ctx({{&C::siteID, "7"}, {&C::action, "set_ntp"}, {&C::mark, "request"}, {&C::IsNTPEnabled, "TRUE"}})},
      {"set_system_time", "hikvision", "set_system_time#2024-01-02#10:00:00#YYYY-MM-DD#UTC+7", false,
       Ctx({{&C::siteID, "7"},
            {&C::action, "set_system_time"},
            {&C::mark, "request"},
            {&C::SystemDate, "2024-01-02"},
            {&C::SystemTime, "10:00:00"},
            {&C::DateFormat, "YYYY-MM-DD"},
            {&C::TimeZone, "UTC+7"}})},
      {"empty pieces are kept", "hikvision", "get_record##2024-01-02 10:00:00#2024-01-02 10:05:00##", false,
       Ctx({{&C::action, "get_record"},
            {&C::startTime, "2024-01-02T10:00:00Z"},
            {&C::endTime, "2024-01-02T10:05:00Z"},
            {&C::fileDate, "2024-01-02"}})},
      {"unknown word", "hikvision", "get_nvr_info#1#2", false,
       Ctx({{&C::siteID, "7"}, {&C::action, "get_nvr_info"}, {&C::mark, "request"}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Needed for each row, not just once per test; otherwise the start time of the first row would
    // show up in later rows that expect none.
    api::ResetCommandContext();
    setting::Config().Set("monstats.nvr.tipe", std::string(tc.nvrTipe));
    const api::ExtractResult r = api::ExtractCommandContext(tc.text);
    EXPECT_EQ(r.timeError, tc.timeError);
    EXPECT_EQ(r.ctx, tc.want);
    // The stored context must match the returned one, also in the rows with a time error, where
    // the part that could be read is kept.
    EXPECT_EQ(api::LastCommandContext(), tc.want);
  }
}

// The order of the calls is what is tested: the first two fill the recording and NTP fields, and
// the later, shorter commands show which of them survive.
TEST_F(ExtractTest, ValuesACommandDoesNotSetKeepThePreviousCommands) {
  api::ExtractCommandContext("get_record#12#2024-01-02 10:00:00#2024-01-02 10:05:00#mkv#night#b1");
  api::ExtractCommandContext("set_ntp#true#pool.ntp.org#123#60");

  // A shorter command: mark and batch are reset, times and format stay.
  api::CommandContext c = api::ExtractCommandContext("get_record#13").ctx;
  EXPECT_EQ(c.siteID, "13");
  EXPECT_EQ(c.startTime, "2024-01-02T10:00:00Z");
  EXPECT_EQ(c.endTime, "2024-01-02T10:05:00Z");
  EXPECT_EQ(c.videoFormat, "mkv");
  // The first command set "night" and "b1"; both must be gone, since a mark or batch id left over
  // would label the wrong request.
  EXPECT_EQ(c.mark, "request");
  EXPECT_EQ(c.batchId, "");
  EXPECT_TRUE(c.NTPEnabled);
  EXPECT_EQ(c.CustomServer, "pool.ntp.org");

  // set_ntp#TRUE switches NTP off and keeps the server, port and interval.
  c = api::ExtractCommandContext("set_ntp#TRUE").ctx;
  // Only the exact text "true" switches NTP on. The text as received is kept separately in
  // IsNTPEnabled.
  EXPECT_FALSE(c.NTPEnabled);
  EXPECT_EQ(c.IsNTPEnabled, "TRUE");
  EXPECT_EQ(c.CustomServer, "pool.ntp.org");
  EXPECT_EQ(c.NTPPort, "123");
  EXPECT_EQ(c.NTPInterval, "60");
}

TEST_F(ExtractTest, SnapshotTakesTodayAndNowInLocalTime) {
  // The clock stays fixed while this object lives, so the expected times can be written out in
  // full.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 7, 8, 9));
  // Fills every field with other values first, so that the checks below show what a snapshot
  // overwrites; the format "mp4" is the one left alone.
  api::ExtractCommandContext("get_record#12#2024-01-02 10:00:00#2024-01-02 10:05:00#mp4#m#b");
  const api::CommandContext c = api::ExtractCommandContext("get_snapshot#12").ctx;
  EXPECT_EQ(c.siteID, "12");
  EXPECT_EQ(c.mark, "request");
  EXPECT_EQ(c.batchId, "");
  EXPECT_EQ(c.fileDate, "2024-05-06");
  // A snapshot's times keep the space and have no "T" or "Z", unlike the converted times of
  // get_record.
  EXPECT_EQ(c.startTime, "2024-05-06 07:08:09");
  EXPECT_EQ(c.endTime, "2024-05-06 07:08:09");
  EXPECT_EQ(c.videoFormat, "mp4");

  // Here the mark and batch id directly follow the site id, as a snapshot command carries no times
  // or format.
  const api::CommandContext marked = api::ExtractCommandContext("get_snapshot#12#alarm#zz9").ctx;
  EXPECT_EQ(marked.mark, "alarm");
  EXPECT_EQ(marked.batchId, "zz9");
}

TEST(TimeTexts, ConvertAndExtract) {
  struct Case {
    const char* in;
    const char* rfc3339;  // "" when it must fail
    const char* day;
  };
  // The accepted rows include a leap day and a one-digit hour, which is padded to "09". A
  // one-digit month, hour 24, a "T" separator and a trailing space are each refused.
  const Case cases[] = {
      {"2024-01-02 10:00:00", "2024-01-02T10:00:00Z", "2024-01-02"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z", "2024-02-29"},
      {"2024-01-02 9:05:00", "2024-01-02T09:05:00Z", "2024-01-02"},
      {"2023-02-29 10:00:00", "", ""},
      {"2024-13-01 10:00:00", "", ""},
      {"2024-01-02 24:00:00", "", ""},
      {"2024-01-02T10:00:00", "", ""},
      {"2024-01-02 10:00:00 ", "", ""},
      {"2024-1-02 10:00:00", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string err;
    EXPECT_EQ(api::ConvertTimestamp(c.in, &err), c.rfc3339);
    // The error text must be set exactly when the result is empty, so a caller may test either
    // one.
    EXPECT_EQ(err.empty(), std::string(c.rfc3339) != "");
    // Cleared so that the next check does not see the error text of the first function.
    err.clear();
    EXPECT_EQ(api::extractYearMonthDay(c.in, &err), c.day);
    EXPECT_EQ(err.empty(), std::string(c.day) != "");
  }
}

TEST(BatchIds, TenCharactersOfTheAlphabetAndDifferentEachTime) {
  std::set<std::string> seen;
  std::set<char> used;
  // 2000 ids of 10 characters make the 20,000 draws counted below. With 62^10 possible ids, about
  // 8 x 10^17, even draws would practically never repeat one in this run.
  for (int i = 0; i < 2000; ++i) {
    const std::string s = api::generateUniqueString();
    ASSERT_EQ(s.size(), 10u);
    for (char c : s) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
      used.insert(c);
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 20,000 draws from 62 characters use every one of them.
  EXPECT_EQ(used.size(), 62u);
}

TEST_F(ExtractTest, ConcurrentParsesEachKeepTheirOwnCopy) {
  // Set before the threads start, and not to "spc", for which only the site id would be taken from
  // the text.
  setting::Config().Set("monstats.nvr.tipe", std::string("hikvision"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the counter is shared by
    // reference and must therefore outlive the threads.
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        // The thread number goes into every checked field: thread 2 sends site "102", date
        // 2024-01-03, mark "m102" and batches "b2_0" to "b2_499". A value from another thread's
        // command is thus noticed at once. The date pattern leaves one digit for the day, so it
        // holds for at most nine threads.
        const std::string site = std::to_string(100 + t);
        const std::string batch = "b" + std::to_string(t) + "_" + std::to_string(i);
        const std::string text = "get_record#" + site + "#2024-01-0" + std::to_string(t + 1) + " 10:00:00#2024-01-0" +
                                 std::to_string(t + 1) + " 10:05:00#mp4#m" + site + "#" + batch;
        // Only the returned copy is checked; LastCommandContext could by now belong to another
        // thread's command.
        const api::CommandContext c = api::ExtractCommandContext(text).ctx;
        if (c.siteID != site || c.batchId != batch || c.mark != "m" + site ||
            c.fileDate != "2024-01-0" + std::to_string(t + 1)) {
          ++mismatches;
        }
      }
    });
  }
  // Joining comes before the counter is read, so all 4 x 500 parses are included. Destroying a
  // thread that is still joinable would end the program.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
