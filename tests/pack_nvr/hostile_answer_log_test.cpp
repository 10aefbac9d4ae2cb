// A recorder that answers its login check with a large error body full of line breaks: the program log gets one
// bounded line per failure (its size noted), no line the recorder forged, and the repeats within a minute are
// counted rather than written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "nvr_fixture.h"
#include "support/fake_clock.h"

namespace {

using nvrtest::NvrTest;

TEST_F(NvrTest, AHugeLoginAnswerCannotFloodOrForgeTheLog) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10, 0, 0));
  std::string forged;
  // Just under the login check's answer cap (a larger answer is refused unread): the whole body reaches the
  // logging of the failure.
  while (forged.size() < 60 * 1024) {
    forged += "\n2024/05/02 10:00:00.000000 nvr_fung.cpp:1: Error forged line";
  }
  nvr_.SetBody("/Security/userCheck",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck><statusValue>401"
               "</statusValue><statusString>" +
                   forged + "</statusString></userCheck>");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pack_nvr::GetNVR_Exec("get_nvr_info", "get_nvr_info", false), "");
    clock->Advance(std::chrono::seconds(5));
  }

  const std::string log = Log();
  EXPECT_LT(log.size(), 4096u) << log.substr(0, 4096);
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_NE(line.compare(27, 15, "nvr_fung.cpp:1:"), 0) << "a line the recorder wrote: " << line.substr(0, 200);
    EXPECT_EQ(line.rfind("2024/05/02 10:00:", 0), 0u) << line;
  }
  EXPECT_NE(log.find("bytes)"), std::string::npos) << "the full size is noted";
  EXPECT_EQ(count, 2u) << "one line per failing call site, the four repeats counted: " << log;
}

}  // namespace
