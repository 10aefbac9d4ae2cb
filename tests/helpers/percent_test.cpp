// Percent-decoding as the console's forms, the URL masking and the recorder's search queries read it.
#include "helpers/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using helpers::PercentDecode;
using helpers::Plus;

TEST(PercentDecodeTest, DecodesEscapesAndLeavesBrokenOnesAsTheyAre) {
  struct Case {
    std::string in;
    Plus plus;
    std::string out;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"a+b%20c", Plus::Blank, "a b c", false},
      {"a+b%20c", Plus::AsIs, "a+b c", false},
      {"%3Cscript%3e", Plus::AsIs, "<script>", false},
      {"x%00y", Plus::AsIs, std::string("x\0y", 3), false},
      {"p%2Bw%40rd", Plus::Blank, "p+w@rd", false},
      // A broken escape stays as it is and does not eat what follows.
      {"100%", Plus::Blank, "100%", true},
      {"%zz%4", Plus::Blank, "%zz%4", true},
      {"%4", Plus::AsIs, "%4", true},
      {"%%41", Plus::AsIs, "%A", true},
      {"%4g1", Plus::AsIs, "%4g1", true},
      {"", Plus::AsIs, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    bool broken = !c.broken;
    EXPECT_EQ(PercentDecode(c.in, c.plus, &broken), c.out);
    EXPECT_EQ(broken, c.broken);
  }
}

}  // namespace
