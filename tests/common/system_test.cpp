// The seam to the running system: which system the code talks to, and that
// the device's probes and requests open their files where Path() says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"

namespace {

using testsupport::MovedPaths;
using testsupport::ScopedSystem;

TEST(CurrentSystem, ReplacementsNestAndEachRestoresTheOneBefore) {
    // Holds only if no earlier test left a replacement behind.
    ASSERT_EQ(&CurrentSystem(), &DeviceSystem());
    {
        ScopedSystem outer;
        EXPECT_EQ(&CurrentSystem(), &outer);
        {
            ScopedSystem inner;
            EXPECT_EQ(&CurrentSystem(), &inner);
        }
        EXPECT_EQ(&CurrentSystem(), &outer);
    }
    EXPECT_EQ(&CurrentSystem(), &DeviceSystem());
}

class MovedFiles : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(TEST_SCRATCH_DIR) / "system" / testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
    }
    // Moves devicePath to a file of the scratch directory holding content.
    void Move(const char* devicePath, const std::string& content) {
        // Only the last path component is kept, so /proc/mounts becomes mounts in the scratch
        // directory. Two device paths with the same last component would share one file.
        std::string host = (dir_ / std::filesystem::path(devicePath).filename()).string();
        testkit::WriteFile(host, content);
        sys_.moved[devicePath] = host;
    }
    std::filesystem::path dir_;
    // Lives as long as the fixture, so the tests reach the moved files through CurrentSystem() and
    // need not pass this object on.
    MovedPaths sys_;
};

TEST_F(MovedFiles, DeviceProbesReadTheMovedProcFiles) {
    Move("/proc/cmdline", "console=ttyS0 rootfstype=jffs2\n");
    Move("/proc/mounts", "/dev/root / squashfs ro 0 0\nubi1_0 /var/runtime ubifs rw 0 0\n");
    Move("/proc/board_type", "X5-NVR\n");
    System& s = CurrentSystem();
    // The probes answer 0 for yes and -1 for no, so a plain truth test would read them the wrong
    // way round.
    EXPECT_EQ(s.ProbeCmdline("jffs2"), 0);
    EXPECT_EQ(s.ProbeCmdline("yaffs2"), -1);
    EXPECT_EQ(s.IsUbiRuntimeMounted(), 0);
    char board[kBoardTypeSize];
    EXPECT_EQ(s.ReadBoardType(board), 0);
    // The file ends in a line feed, which must not reach the caller's buffer.
    EXPECT_STREQ(board, "X5-NVR");
}

TEST_F(MovedFiles, MissingMovedFilesReadAsNotFound) {
    // The paths are moved to a name that is never created, so opening fails whatever the host has
    // under /proc.
    sys_.moved["/proc/cmdline"] = (dir_ / "none").string();
    sys_.moved["/proc/mounts"] = (dir_ / "none").string();
    sys_.moved["/proc/board_type"] = (dir_ / "none").string();
    System& s = CurrentSystem();
    EXPECT_EQ(s.ProbeCmdline("ext4"), -1);
    testkit::CaptureStdout();
    EXPECT_EQ(s.IsUbiRuntimeMounted(), -1);
    // The message names the device path, not the scratch file that was tried.
    EXPECT_EQ(testkit::GetCapturedStdout(), "fopen /proc/mounts is error \r\n");
    char board[kBoardTypeSize];
    EXPECT_EQ(s.ReadBoardType(board), -1);
    // The buffer is filled on failure too, so it can be printed without looking at the result.
    EXPECT_STREQ(board, "Unknown");
}

// The misc driver answered on a moved node: the query opens it there and
// hands the request to Ioctl.
class MiscDriver : public MovedPaths {
public:
    unsigned long request = 0;
    // The descriptor is not used: the answer comes from the query alone, and Selector 3 gives
    // /dev/mmcblk0p11. The request code is kept for the test to compare.
    int Ioctl(int, unsigned long req, void* arg) override {
        request = req;
        auto* q = static_cast<MiscPartQuery*>(arg);
        snprintf(q->DevicePath, sizeof q->DevicePath, "/dev/mmcblk0p%d", q->Selector + 8);
        return 0;
    }
};

TEST_F(MovedFiles, MiscQueryOpensTheMovedNodeAndAsksIoctl) {
    // Built after the fixture's sys_, it is the current system until the test ends, and its own
    // map of moved paths counts.
    MiscDriver driver;
    driver.moved[kMiscDevice] = (dir_ / "hal_misc").string();
    // An empty file is enough, since the node only has to open.
    testkit::WriteFile(driver.moved[kMiscDevice], "");
    MiscPartQuery q{};
    q.Selector = 3;
    snprintf(q.Name, sizeof q.Name, "mdc.bin");
    EXPECT_EQ(CurrentSystem().QueryMiscPart(&q), 0);
    EXPECT_EQ(driver.request, kMiscPartIoctl);
    EXPECT_STREQ(q.DevicePath, "/dev/mmcblk0p11");

    // With the node gone the query fails at the open, which the message shows.
    driver.moved[kMiscDevice] = (dir_ / "none").string();
    testkit::CaptureStdout();
    EXPECT_EQ(CurrentSystem().QueryMiscPart(&q), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "open /dev/hal_misc failed\n");
}

}  // namespace
