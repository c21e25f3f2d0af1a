// Check-only runs on the armhf guest of a signed package that the package
// tool made beforehand on a core without the SHA-2 instructions (the fixture
// vm_arm_signed_package, under emulation on the build machine): the guest's
// updater takes the digest path its kernel's HWCAP2 names, and the signature
// made on the other path must still match, the tampered table must not.
// tests/e2e/CMakeLists.txt runs it on each CPU model of the guest.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace e2e {
namespace {

struct SignedCase {
    const char* name;
    bool tamper;  // one byte of the sub-image table's reserved words
    int status;
    std::vector<std::string> console;
    std::vector<std::string> log;
};

const SignedCase kCases[] = {
    {.name = "SignedElsewhere",
     .tamper = false,
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -local /mnt/usb all -check ", "sub image count 9"},
     .log = {"open file:/mnt/usb/Program.bin\n", "Read head crc: ", "Count sha256 over!\n"}},
    {.name = "TamperedTable",
     .tamper = true,
     .status = 244,
     .console = {"update check digital signature failed.", "err:-12!", "load or update failed!err:-12"},
     .log = {"Read head crc: ", "update check digital signature failed.\n", "err:-12!\n"}},
};

class SignedCheck : public testing::TestWithParam<SignedCase> {};

TEST_P(SignedCheck, VerdictDoesNotDependOnTheDigestPath) {
    const SignedCase& c = GetParam();
    devroot::DeviceRoot root;
    PrepareDevice(root, {});
    root.WriteFile("/.pub_key", testkit::ReadFile(VM_ARM_SIGNED_DIR "/pub_key"));
    std::string package = testkit::ReadFile(VM_ARM_SIGNED_DIR "/Program.bin");
    ASSERT_GT(package.size(), 4096u);
    if (c.tamper) {
        package[2052 + 140] = '\x5a';
    }
    root.WriteFile("/mnt/usb/Program.bin", package);

    devroot::RunOptions options;
    options.timeoutSec = 120;
    const devroot::RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-check"}, options);
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ExpectConsoleLines(r.out, c.console);
    ExpectLogTexts(log, c.log);
    EXPECT_FALSE(r.reset);
    EXPECT_FALSE(root.Exists("/tmp/busybox"));
}

INSTANTIATE_TEST_SUITE_P(Guest, SignedCheck, testing::ValuesIn(kCases), testkit::CaseName());

}  // namespace
}  // namespace e2e
