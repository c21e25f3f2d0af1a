// The boot environment step on the device's own files: the boot loader
// revision and board type from /proc, the partitions at /dev/mtd2 and
// /dev/mtd7. Runs inside the device sandbox, where those are fixtures and
// regular files this test writes.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootenv/update_nvram.h"
#include "flash_test_support.h"
#include "nvram_test_support.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "package/validity.h"

namespace {

using testkit::CaseName;
using testkit::LogCapture;
using testkit::OutputCapture;
using testkit::ReadFile;
using flashtest::ScratchDir;
using testkit::WriteFile;

void SetFixture(const char* path, const char* content) {
    if (content == nullptr) {
        unlink(path);
    } else {
        WriteFile(path, content);
    }
}

struct DeviceFactsCase {
    const char* name;
    const char* ubootRev;   // /proc/uboot_rev; nullptr: absent
    const char* boardType;  // /proc/board_type; nullptr: absent
    int result;
    const char* console;
};
void PrintTo(const DeviceFactsCase& c, std::ostream* os) { *os << c.name; }

const DeviceFactsCase kFactsCases[] = {
    {"Loader57", "UB57\n", "X5-BOARD-A\n", 1, "Local need to update env\n"},
    {"Loader58", "UB58\n", "X5-BOARD-A\n", 0, ""},
    // Unreadable: "Unknown", whose characters 3-4 sort above "58".
    {"LoaderUnreadable", nullptr, "X5-BOARD-A\n", 0, ""},
    {"ExemptBoard", "UB57\n", "QLT-K400-T16@64-B\n", 0, ""},
    {"BoardUnreadable", "UB57\n", nullptr, 1, "Local need to update env\n"},
};

class DeviceFacts : public testing::TestWithParam<DeviceFactsCase> {};

// The installed version and the package's come from the validity check of
// the run; the boot loader and the board from the device.
TEST_P(DeviceFacts, NeedEnvUpdateReadsTheDevice) {
    const DeviceFactsCase& c = GetParam();
    SetFixture("/proc/uboot_rev", c.ubootRev);
    SetFixture("/proc/board_type", c.boardType);
    RunValues run;
    run.LocalInnerVersion.Assign("KQLTV700R013B03");
    run.PubVersion.Assign("B0122P15");
    const auto dir = ScratchDir();
    OutputCapture out;
    EXPECT_EQ(NeedEnvUpdate(run), c.result);
    out.Stop();
    EXPECT_EQ(out.Out(), c.console);
    // The answer read as a truth: the same decision, asked again.
    OutputCapture again;
    EXPECT_EQ(EnvUpdateIsNeeded(run), c.result == 1);
    again.Stop();
    EXPECT_EQ(again.Out(), c.console);
}

INSTANTIATE_TEST_SUITE_P(Proc, DeviceFacts, testing::ValuesIn(kFactsCases), CaseName());

struct DeviceRewriteCase {
    const char* name;
    bool envPresent, bakPresent;
    std::vector<std::string> messages;
};
void PrintTo(const DeviceRewriteCase& c, std::ostream* os) { *os << c.name; }

const DeviceRewriteCase kRewriteCases[] = {
    {"EnvMissing", false, true, {"Failed to open /dev/mtd2\n"}},
    // Nothing is erased before both blocks are read.
    {"BakEnvMissing", true, false, {"BakEnv Failed to read flash\n"}},
    // A partition that is no MTD device refuses the erase request.
    {"NoMtdDevice", true, true, {"Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"}},
};

class DeviceRewrite : public testing::TestWithParam<DeviceRewriteCase> {};

TEST_P(DeviceRewrite, FailsAndLeavesThePartitionsAsTheyWere) {
    const DeviceRewriteCase& c = GetParam();
    RunValues run;
    run.PubVersion.Assign("B0121P05");
    const std::string env = nvramtest::EnvBlock({"bootdelay=1", "serial#=QX7-0042"}, kEnvSizeOld, kEnvSizeOld);
    const std::string bak = nvramtest::EnvBlock({"bootdelay=1", "copy=backup"}, kEnvSizeOld, kEnvSizeOld);
    unlink(kEnvDevice);
    unlink(kBakEnvDevice);
    if (c.envPresent) {
        WriteFile(kEnvDevice, env);
    }
    if (c.bakPresent) {
        WriteFile(kBakEnvDevice, bak);
    }
    const auto dir = ScratchDir();
    LogCapture log(dir / "update.log");
    OutputCapture out;
    EXPECT_EQ(UpdateEnvCrc(run), -1);
    out.Stop();
    EXPECT_EQ(log.Messages(), c.messages);
    EXPECT_EQ(out.Out(), c.messages[0]);
    if (c.envPresent) {
        EXPECT_TRUE(ReadFile(kEnvDevice) == env);
    }
    if (c.bakPresent) {
        EXPECT_TRUE(ReadFile(kBakEnvDevice) == bak);
    }
}

INSTANTIATE_TEST_SUITE_P(Dev, DeviceRewrite, testing::ValuesIn(kRewriteCases), CaseName());

}  // namespace
