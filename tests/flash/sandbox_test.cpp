// The writers and the unlock with the device's own probes: the /proc files
// and device nodes are the device sandbox's, the runners are still recorded.
// Runs only inside the device sandbox (see CMakeLists.txt).
#include <deque>

#include "board_profile.h"
#include "flash/layout.h"
#include "flash/unlock.h"
#include "flash/writer.h"
#include "flash_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

using testkit::LogCapture;
using testkit::OutputCapture;
using flashtest::ScratchDir;
using testkit::WriteFile;

// The real probes, recorded runners.
class ProbingRecorder : public testsupport::ScopedSystem {
public:
    std::vector<std::string> calls;
    int RunShell(const char* c) override {
        calls.push_back(std::string("sh: ") + c);
        return 0;
    }
    int RunArgv(const char* c) override {
        calls.push_back(std::string("argv: ") + c);
        return 0;
    }
    void Sleep(unsigned) override {}
    bool CommandsTakeEffect() override { return false; }
};

// Runs the writers against the default board unless a test switches it. The recorder is a member,
// so it stands in for the system from before SetUp until the fixture is destroyed, and no flash
// command is really executed.
class DeviceProbes : public testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchDir();
        ASSERT_EQ(SelectBoardProfile(), 0);
        // Starts without a UBI volume on /var/runtime; a test that needs one overwrites this file
        // before calling Component.
        WriteFile("/proc/mounts", "/dev/root / squashfs ro 0 0\n");
    }
    // The selected board outlives the test, so a test that switched it must not leave it to the
    // next one.
    void TearDown() override { ASSERT_EQ(SelectBoardProfile(), 0); }
    void UseProfile(int key) { testsupport::UseBoardProfile(key); }
    // Writes one component to the slot's device on the active board, returns the writer's result
    // and leaves the console text in out_. The numbers reappear in the expected commands:
    // SrcOffset 0x40 as 64, Length as 1000, and PartSize 0x200000 as two blocks of 1 MiB for dd.
    int Component(int slot) {
        OutputCapture cap;
        const BoardProfile& p = ActiveProfile();
        int r = WriteComponent({.Target = p.Slots[slot].Device,
                                .Source = "/tmp/Program.bin",
                                .PartSize = 0x200000,
                                .Medium = p.Medium,
                                .SrcOffset = 0x40,
                                .Length = 1000,
                                .FlashOffset = 0});
        cap.Stop();
        out_ = cap.Out();
        return r;
    }

    std::filesystem::path dir_;
    ProbingRecorder sys_;
    std::string out_;
};

struct CmdlineCase {
    const char* name;
    const char* cmdline;
    int slot;
    // Exactly two entries, the erase and then the write: the test indexes both when it builds the
    // expected console text.
    std::vector<std::string> calls;
    const char* console;  // extra console line, or ""
};
void PrintTo(const CmdlineCase& c, std::ostream* os) { *os << c.name; }

// For the program slot yaffs2 selects nandwrite -o and squashfs -p; a file system word on the
// second line leaves -p in place. The boot loader slot goes to nandwrite_mboot, which is given no
// device.
const CmdlineCase kCmdline[] = {
    {"yaffs2_program", "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2\n", kSlotProgram,
     {"argv: /tmp/busybox flash_eraseall /dev/mtd5",
      "argv: /usr/sbin/nandwrite -o /dev/mtd5 -g 64 -l 1000 -m /tmp/Program.bin"},
     "MTD_PROGRAM\n"},
    {"squashfs_program", "console=ttyS0,115200 rootfstype=squashfs\n", kSlotProgram,
     {"argv: /tmp/busybox flash_eraseall /dev/mtd5",
      "argv: /usr/sbin/nandwrite -p /dev/mtd5 -g 64 -l 1000 -m /tmp/Program.bin"},
     ""},
    {"no_fs_uboot", "console=ttyS0,115200 mem=64M\n", kSlotUboot,
     {"argv: /tmp/busybox flash_eraseall /dev/mtd1",
      "argv: /usr/sbin/nandwrite_mboot -g 64 -l 1000 -m /tmp/Program.bin"},
     "MTD_BOOTLOAD\n"},
    // Only the first line of the command line counts.
    {"word_on_second_line_ignored", "console=ttyS0\nrootfstype=yaffs2\n", kSlotProgram,
     {"argv: /tmp/busybox flash_eraseall /dev/mtd5",
      "argv: /usr/sbin/nandwrite -p /dev/mtd5 -g 64 -l 1000 -m /tmp/Program.bin"},
     ""},
};

class DeviceCmdline : public DeviceProbes, public testing::WithParamInterface<CmdlineCase> {};

TEST_P(DeviceCmdline, SteersTheNandWriter) {
    const CmdlineCase& c = GetParam();
    WriteFile("/proc/cmdline", c.cmdline);
    ASSERT_EQ(Component(c.slot), 0);
    EXPECT_EQ(sys_.calls, c.calls);
    const std::string device = ActiveProfile().Slots[c.slot].Device;
    // Each command is echoed before its result matters, with the extra line, if there is one,
    // between the erase and the write.
    EXPECT_EQ(out_, "Begin write flash, mtd:" + device + "\n" + c.calls[0].substr(6) + "\n" +
                        c.console + c.calls[1].substr(6) + "\nWrite flash over.\n");
}

INSTANTIATE_TEST_SUITE_P(Flash, DeviceCmdline, testing::ValuesIn(kCmdline),
                         testkit::CaseName());

TEST_F(DeviceProbes, UbiRuntimeEmptiesTheConfiguration) {
    WriteFile("/proc/cmdline", "rootfstype=jffs2\n");
    WriteFile("/proc/mounts",
              "/dev/root / jffs2 rw 0 0\nubi1_0 /var/runtime ubifs rw,relatime 0 0\n");
    ASSERT_EQ(Component(kSlotConfig), 0);
    // The whole list is compared, so this also shows that no partition is erased or written. The
    // command needs the shell, since the asterisk must be expanded.
    EXPECT_EQ(sys_.calls, std::vector<std::string>{"sh: rm -rf /var/runtime/*"});
}

TEST_F(DeviceProbes, OtherUbiVolumeOnRuntimeErasesTheConfiguration) {
    WriteFile("/proc/cmdline", "rootfstype=jffs2\n");
    WriteFile("/proc/mounts", "ubi0_0 /var/runtime ubifs rw 0 0\n");
    ASSERT_EQ(Component(kSlotConfig), 0);
    // A volume other than ubi1_0 on the same directory does not count, so the partition itself is
    // erased; nothing is written to it afterwards.
    EXPECT_EQ(sys_.calls, std::vector<std::string>{"argv: /tmp/busybox flash_eraseall /dev/mtd3"});
}

TEST_F(DeviceProbes, MdcWithoutMiscDriverWritesTheSlotsDevice) {
    LogCapture log(dir_ / "update.log");
    UseProfile(16);
    ASSERT_EQ(Component(kSlotMdc), 0);
    ASSERT_FALSE(sys_.calls.empty());
    // With iflag=skip_bytes the skip of 64 is a byte count, the source offset 0x40; without the
    // flag dd would skip 64 blocks of 1 MiB.
    EXPECT_EQ(sys_.calls[0],
              "sh: dd if='/tmp/Program.bin' of='/dev/mmcblk0p15'  bs=1M count=2 skip=64 "
              "iflag=skip_bytes ");
    EXPECT_NE(out_.find("open /dev/hal_misc failed\n"), std::string::npos);
    EXPECT_TRUE(log.Has("get mdc.bin part info failed ! iRet = -1\n"));
}

TEST_F(DeviceProbes, NorUnlockOfAPlainFileReportsMissingInfo) {
    UseProfile(4);
    // A plain file can be opened but does not answer MTD requests, so the unlock gets as far as
    // asking for the chip's information.
    WriteFile("/dev/mtd0", "");
    OutputCapture cap;
    UnlockNorFlash();
    cap.Stop();
    // Removed before the check, so that the file does not remain for later tests. Only the start
    // of the message is compared, which leaves the error value open.
    std::filesystem::remove("/dev/mtd0");
    EXPECT_EQ(cap.Out().rfind("failed to get mtd info, error ", 0), 0u) << cap.Out();
}

}  // namespace
