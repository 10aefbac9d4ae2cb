// The port lookup: which port of a list is chosen, and what is printed on the way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pack_serial/core_serial.h"
#include "pack_serial/fake_lister.h"
#include "pack_serial/seams.h"
#include "support/fake_micro.h"
#include "support/temp_dir.h"

namespace {

using pack_serial::PortDetail;
using support::PlainPort;
using support::UsbPort;

// Feeds made-up port lists and lock names to ChoosePort and checks the name it returns, the lock
// it leaves behind and the text it prints. The table covers the order of preference among listed
// ports; the tests after it cover the output, a failing list and a lock outside the list. The
// lister and the lock are global to the lookup, so both fixtures reset it before and after a test,
// and a lister or lock is set after that reset.
struct LookupCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits,
  // without spaces.
  const char* name;
  std::vector<PortDetail> ports;
  std::string lock;
  std::string chosen;
  // Differs from lock just in the two rows won by a vendor id; a port chosen by any fallback
  // leaves the lock as it was.
  std::string lockAfter;
};

class LookupTable : public ::testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override { pack_serial::ResetForTest(); }
  void TearDown() override { pack_serial::ResetForTest(); }
};

TEST_P(LookupTable, ChoosesPort) {
  const LookupCase& c = GetParam();
  auto lister = std::make_shared<support::FakeLister>();
  lister->detailed = c.ports;
  pack_serial::SetPortLister(lister);
  pack_serial::ApplySettings({0, c.lock});
  testing::internal::CaptureStdout();
  const std::string chosen = pack_serial::ChoosePort();
  // The printed text is dropped here; the capture merely keeps the table's output quiet.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(chosen, c.chosen);
  EXPECT_EQ(pack_serial::LockPortName(), c.lockAfter);
}

// Vendor id 067b gets no preference, so rows using it show the later rules. With the lock absent,
// the last entry counts if it is USB: ttyS0, ttyUSB0, ttyUSB1 gives ttyUSB1, but ttyUSB0, ttyS0
// gives nothing. Ports not marked as USB can still win by name: among ttyUSB0, ttyS0, ttyUSB1,
// ttyACM0 the choice is ttyUSB1, although ttyACM0 comes last.
INSTANTIATE_TEST_SUITE_P(
    Lists, LookupTable,
    ::testing::Values(
        // The comparison is on the lower-cased id; the match becomes the in-memory lock.
        LookupCase{"VendorIdUpperCaseWinsAtOnce",
                   {UsbPort("/dev/ttyUSB0", "1A86"), UsbPort("/dev/ttyUSB1", "10c4")},
                   "",
                   "/dev/ttyUSB0",
                   "/dev/ttyUSB0"},
        LookupCase{"VendorIdBeatsLock",
                   {UsbPort("/dev/ttyUSB0", "067b"), UsbPort("/dev/ttyUSB1", "0403")},
                   "/dev/ttyUSB0",
                   "/dev/ttyUSB1",
                   "/dev/ttyUSB1"},
        LookupCase{"AbsentLockFallsBackToLastUsb",
                   {PlainPort("/dev/ttyS0"), UsbPort("/dev/ttyUSB0", "067b"), UsbPort("/dev/ttyUSB1", "067b")},
                   "/dev/ttyACM9",
                   "/dev/ttyUSB1",
                   "/dev/ttyACM9"},
        LookupCase{"AbsentLockLastPortNotUsb",
                   {UsbPort("/dev/ttyUSB0", "067b"), PlainPort("/dev/ttyS0")},
                   "/dev/ttyACM9",
                   "",
                   "/dev/ttyACM9"},
        LookupCase{"PresentLockWins",
                   {UsbPort("/dev/ttyUSB0", "067b"), UsbPort("/dev/ttyUSB1", "067b")},
                   "/dev/ttyUSB0",
                   "/dev/ttyUSB0",
                   "/dev/ttyUSB0"},
        LookupCase{"LockNamesNonUsbPort",
                   {PlainPort("/dev/ttyS0"), PlainPort("/dev/ttyAMA0")},
                   "/dev/ttyAMA0",
                   "/dev/ttyAMA0",
                   "/dev/ttyAMA0"},
        LookupCase{
            "NoLockLastUsbNameWins",
            {PlainPort("/dev/ttyUSB0"), PlainPort("/dev/ttyS0"), PlainPort("/dev/ttyUSB1"), PlainPort("/dev/ttyACM0")},
            "",
            "/dev/ttyUSB1",
            ""},
        LookupCase{"OnlyBoardPorts", {PlainPort("/dev/ttyS0"), PlainPort("/dev/ttyS1")}, "", "", ""},
        LookupCase{"NoPorts", {}, "", "", ""},
        // A lock naming a device that does not exist changes nothing.
        LookupCase{"MissingLockDeviceIgnored",
                   {PlainPort("/dev/ttyS0"), UsbPort("/dev/ttyUSB1", "067b")},
                   "/nonexistent/ttyUPS",
                   "/dev/ttyUSB1",
                   "/nonexistent/ttyUPS"}),
    [](const auto& info) { return std::string(info.param.name); });

class LookupTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    pack_serial::ResetForTest();
    lister_ = std::make_shared<support::FakeLister>();
    pack_serial::SetPortLister(lister_);
  }
  void TearDown() override { pack_serial::ResetForTest(); }
  // Shared with the lookup, so a test can change the list or its errors between two calls of
  // ChoosePort.
  std::shared_ptr<support::FakeLister> lister_;
};

TEST_F(LookupTest, PrintsWhatItFinds) {
  lister_->detailed = {PlainPort("/dev/ttyS0"), UsbPort("/dev/ttyUSB0", "10C4", "ea60", "CP2102")};
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_serial::ChoosePort(), "/dev/ttyUSB0");
  // The plain port prints nothing. The vendor id appears as listed, in upper case, although it is
  // compared in lower case, and the serial is the one UsbPort builds from it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "setPort....   Product Name: CP2102\n"
            "   USB ID      : 10C4:ea60\n"
            "   USB serial  : SN-10C4\n");
}

TEST_F(LookupTest, FallsBackToTheNameList) {
  // An error in the detailed list is not final: the names are asked for next, and the last ttyUSB
  // name among them is chosen.
  lister_->detailedError = "enumeration failed";
  lister_->names = {"/dev/ttyS0", "/dev/ttyUSB3"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_serial::ChoosePort(), "/dev/ttyUSB3");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "setPort....enumeration failed\n"
            "No serial ports found!\n"
            "Found port: /dev/ttyS0\n"
            "Found port: /dev/ttyUSB3\n"
            "Available ports are : [/dev/ttyS0 /dev/ttyUSB3]\n");

  // The detailed list still fails from above, so now both sources are gone and the result is an
  // empty name.
  lister_->namesError = "names failed";
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_serial::ChoosePort(), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: names failed\n"), std::string::npos);
}

// A stable device name outside the platform's list (a udev symlink, a pseudo-terminal) is found through the lock.
TEST_F(LookupTest, LockNamingATerminalOutsideTheList) {
  support::FakeMicro micro;
  const std::string link = (workdir_.path() / "ttyUPS").string();
  micro.LinkAt(link);
  // Without the lock ttyUSB1 would be chosen by its name, so getting the link back shows that the
  // lock goes first even when the list lacks it.
  lister_->detailed = {PlainPort("/dev/ttyS0"), PlainPort("/dev/ttyUSB1")};
  pack_serial::ApplySettings({0, link});
  testing::internal::CaptureStdout();
  EXPECT_EQ(pack_serial::ChoosePort(), link);
  lister_->detailed.clear();
  EXPECT_EQ(pack_serial::ChoosePort(), link);
  // A regular file is no terminal device.
  support::WriteFile("plain", "x");
  // The list is still empty here, so once the lock is turned down there is no other port to fall
  // back to.
  pack_serial::ApplySettings({0, (workdir_.path() / "plain").string()});
  EXPECT_EQ(pack_serial::ChoosePort(), "");
  testing::internal::GetCapturedStdout();
}

}  // namespace
