// The system probes read the device's /proc files: run inside the sandbox,
// whose /proc fixtures this test writes.
#include <gtest/gtest.h>

#include <string>

#include "common/system.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

struct BoardTypeCase {
    const char* name;
    std::string content;
    int result;
    std::string expected;
};

class BoardType : public ::testing::TestWithParam<BoardTypeCase> {};

TEST_P(BoardType, FirstLineLessItsEnd) {
    const BoardTypeCase& c = GetParam();
    testkit::WriteFile("/proc/board_type", c.content);
    char buf[kBoardTypeSize];
    EXPECT_EQ(CurrentSystem().ReadBoardType(buf), c.result);
    EXPECT_EQ(std::string(buf), c.expected);
}

// The last character of a short line is dropped even when it is no line end: NVR-16 without a
// newline comes back as NVR-1.
const BoardTypeCase kBoardTypeCases[] = {
    {"Plain", "NVR-16\nsecond\n", 0, "NVR-16"},
    {"LongLineCutAt127", std::string(300, 'b') + "\n", 0, std::string(127, 'b')},
    {"NoLineEndLosesLastCharacter", "NVR-16", 0, "NVR-1"},
    {"EmptyIsUnknown", "", -1, "Unknown"},
};

INSTANTIATE_TEST_SUITE_P(Files, BoardType, ::testing::ValuesIn(kBoardTypeCases),
                         testkit::CaseName());

TEST(Probes, CmdlineWords) {
    testkit::WriteFile("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=jffs2 rw\n");
    System& sys = CurrentSystem();
    EXPECT_EQ(sys.ProbeCmdline("jffs2"), 0);
    EXPECT_EQ(sys.ProbeCmdline("yaffs2"), -1);
    EXPECT_EQ(sys.ProbeCmdline("squashfs"), -1);
    EXPECT_EQ(sys.ProbeCmdline("ext4"), -1);
    EXPECT_TRUE(sys.CmdlineHas("jffs2"));
    EXPECT_FALSE(sys.CmdlineHas("yaffs2"));
    // Only the first line counts.
    testkit::WriteFile("/proc/cmdline", "console=ttyS0\nrootfstype=ext4\n");
    EXPECT_EQ(sys.ProbeCmdline("ext4"), -1);
    EXPECT_FALSE(sys.CmdlineHas("ext4"));
}

TEST(Probes, UbiRuntimeMount) {
    testkit::WriteFile("/proc/mounts",
              "rootfs / rootfs rw 0 0\nubi1_0 /var/runtime ubifs rw 0 0\n");
    EXPECT_EQ(CurrentSystem().IsUbiRuntimeMounted(), 0);
    EXPECT_TRUE(CurrentSystem().RuntimeOnUbi());
    testkit::WriteFile("/proc/mounts", "ubi0_0 /var/runtime ubifs rw 0 0\n");
    EXPECT_EQ(CurrentSystem().IsUbiRuntimeMounted(), -1);
    EXPECT_FALSE(CurrentSystem().RuntimeOnUbi());
}

TEST(Probes, MiscQueryWithoutDriver) {
    MiscPartQuery q{};
    q.Selector = 3;
    snprintf(q.Name, sizeof q.Name, "%s", "mdc.bin");
    testkit::CaptureStdout();
    EXPECT_EQ(CurrentSystem().QueryMiscPart(&q), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "open /dev/hal_misc failed\n");
}

}  // namespace
