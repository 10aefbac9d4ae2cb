// Peer text in log lines: forged lines impossible, size bounded and noted, UTF-8 sequences kept whole.
#include "helpers/peer_text.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers/thread_name.h"

namespace helpers {
namespace {

// Runs PeerText over a table of rows and compares each result with the exact text wanted; the
// row's name becomes the test's suffix. Two more tests use a very large answer with the default
// limit and read a thread's name back from the system.
struct PeerCase {
  const char* name;
  std::string in;
  std::size_t limit;
  std::string want;
};

class PeerTextTest : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerTextTest, EscapesAndCuts) { EXPECT_EQ(PeerText(GetParam().in, GetParam().limit), GetParam().want); }

// The length 6 in the Controls row covers a, CR, tab, b, 0x01 and 0x7f; the NUL is added as its
// own string because a plain literal would end there. In Utf8NotSplit the limit of 10 falls after
// nine letters and half of the "é", so nine bytes stay, while the note gives the whole input: 9 +
// 2 + 1 = 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTextTest,
    testing::Values(PeerCase{"Plain", "401 Unauthorized", 300, "401 Unauthorized"},
                    PeerCase{"ForgedLine", "bad\n2024/05/02 16:50:52.041736 x.cpp:1: forged", 300,
                             "bad\\n2024/05/02 16:50:52.041736 x.cpp:1: forged"},
                    PeerCase{"Controls", std::string("a\r\tb\x01\x7f", 6) + std::string(1, '\0') + "c", 300,
                             "a\\r\\tb\\x01\\x7f\\x00c"},
                    PeerCase{"CutWithSize", std::string(1000, 'x'), 10, "xxxxxxxxxx ... (1000 bytes)"},
                    PeerCase{"ExactlyAtLimit", "0123456789", 10, "0123456789"},
                    // "é" is two bytes: a cut inside it keeps the sequence out rather than half of it.
                    PeerCase{"Utf8NotSplit", "abcdefghi\xc3\xa9z", 10, "abcdefghi ... (12 bytes)"},
                    PeerCase{"Utf8Kept", "caf\xc3\xa9", 10, "caf\xc3\xa9"}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(PeerTextTest, HugeAnswerGivesABoundedLine) {
  const std::string answer(12 << 20, '<');
  const std::string line = PeerText(answer);
  // The note " ... (12582912 bytes)" takes 21 bytes, so 40 leaves room for it.
  EXPECT_LT(line.size(), kPeerTextLimit + 40);
  EXPECT_NE(line.find("(12582912 bytes)"), std::string::npos);
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToTheKernelLimit) {
  NameThisThread("qv-a-very-long-thread-name");
  char got[32] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), got, sizeof got), 0);
  EXPECT_STREQ(got, "qv-a-very-long-");
}

}  // namespace
}  // namespace helpers
