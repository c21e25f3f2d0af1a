// The board of the built-in profile (NAND) on real kernel MTD: the erase
// tool around a bad block, the component writer with the device's probes
// choosing among its write programs, write retries, the read-back of writes
// that land wrong, the direct load writer
// through the device busybox, the eMMC branch on a loop-backed partition and
// the unlock, with the bytes read back from the simulated flash and the
// stand-ins' records.
//
// Runs in the VM tier inside the device sandbox; tests/flash/CMakeLists.txt
// starts it with
//   --nand-chip 128 --nand 8,8,8,8,8,8,8,8,64,8 --nand-bad 2,33
//   --ubi mtd8,1M,tvconfig --emmc 7:2M
// so /dev/mtd0 to /dev/mtd7 and /dev/mtd9 are NAND partitions of 8 blocks
// (1 MiB) each, /dev/mtd0 with its block 2 bad and /dev/mtd4 (the kernel
// partition) with its block 1 bad; /dev/mtd8 carries UBI with the volume
// /dev/ubi0_0; /dev/mmcblk0p7 is a 2 MiB block device.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/layout.h"
#include "flash/unlock.h"
#include "flash/writer.h"
#include "flash_test_support.h"
#include "testkit/capture.h"
#include "vm_flash_support.h"
#include "testkit/case_name.h"

namespace {

using testkit::LogCapture;
using testkit::OutputCapture;
using flashtest::ScratchDir;
using vmflash::BadBlocks;
using vmflash::Calls;
using vmflash::ClearCalls;
using vmflash::GoodBlocks;
using vmflash::OutputMatches;
using vmflash::Prefill;
using vmflash::ReadAt;
using vmflash::Record;
using vmflash::SameBytes;
using vmflash::SubImage;
using vmflash::UseProfile;
using vmflash::WrittenFromStart;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::RunProcess;
using testkit::WriteFile;

// Eight erase blocks of 0x20000 bytes. The size the driver reports includes bad blocks, so a
// partition with one bad block holds 7 * 0x20000 = 0xE0000 bytes of data.
constexpr uint32_t kPartSize = 0x100000;
constexpr int kActiveProfile = 9;
constexpr int kUbiSlotProfile = 6;  // NAND, slot 15 is /dev/mtd9
constexpr int kNorProfile = 4;
constexpr int kEmmcProfile = 11;

// The sub-images below lie inside this package without overlapping, so laying one out never
// damages another: the kernel, for example, ends at 0x1000 + 300000 = 0x4A3E0, before the program
// at 0x50000. Each has its own seed, so data taken from the wrong offset shows up as a byte
// difference.
constexpr char kPackage[] = "/tmp/pkg.bin";
constexpr uint32_t kPackageSize = 0x100000;
const SubImage kKernel{0x1000, 300000, 51};
const SubImage kProgram{0x50000, 200000, 52};
const SubImage kBootLoader{0x90000, 150000, 53};
const SubImage kConfig{0xB8000, 50000, 54};
const SubImage kTvconfig{0xC5000, 100000, 55};

// Contents for /proc/cmdline. The lines differ in the root file system they name, or in naming
// none, and the cases below expect a different write program or no write depending on that.
constexpr char kSquashfsRoot[] = "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=squashfs\n";
constexpr char kYaffs2Root[] = "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2\n";
constexpr char kJffs2Root[] = "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=jffs2\n";
constexpr char kNoFlashRoot[] = "console=ttyS0,115200 mem=64M\n";
constexpr char kPlainMounts[] = "/dev/root / squashfs ro 0 0\n";
// The second line, a ubifs mount on /var/runtime, is what sets this apart from the plain mounts;
// with it the configuration is expected to be emptied as files and its partition left alone.
constexpr char kUbiRuntime[] = "/dev/root / jffs2 rw 0 0\nubi1_0 /var/runtime ubifs rw,relatime 0 0\n";

// First and last progress steps of an erase of a 1 MiB partition. Offsets are printed in hex
// without a prefix, so the 100000 in the tail is the partition's end. Tests put "[...]" between
// the two, which also covers the message about a bad block.
const std::string kEraseHead = "\rErasing 128 Kibyte @ 0 -  0% complete.";
const std::string kEraseTail = "\rErasing 128 Kibyte @ 100000 - 100% complete.\n";

// Returns void because ASSERT_TRUE needs that. A failed write is reported and ends only this
// helper; the calling test goes on.
void WriteFixture(const char* path, const char* text) {
    ASSERT_TRUE(WriteFile(path, text)) << path;
}

// ---- the simulated board -------------------------------------------------------------

TEST(Board, NodesAtTheProfilesNames) {
    for (const char* dev : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd9"}) {
        const mtd_info_user info = vmflash::MtdInfo(dev);
        EXPECT_EQ(info.type, MTD_NANDFLASH) << dev;
        EXPECT_EQ(info.size, kPartSize) << dev;
        EXPECT_EQ(info.erasesize, 0x20000u) << dev;
    }
    // Offsets, not block numbers: block 2 is at 2 * 0x20000 = 0x40000, and block 1 of /dev/mtd4 at
    // 0x20000.
    EXPECT_EQ(BadBlocks("/dev/mtd0"), (std::set<uint32_t>{0x40000}));
    EXPECT_EQ(BadBlocks("/dev/mtd4"), (std::set<uint32_t>{0x20000}));
    EXPECT_TRUE(BadBlocks("/dev/mtd5").empty());
    struct stat st {};
    ASSERT_EQ(stat("/dev/ubi0_0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(stat("/dev/mmcblk0p7", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

// ---- flash_eraseall ----------------------------------------------------------------------

TEST(FlashEraseall, SkipsTheBadBlockAndErasesTheOthers) {
    // The random fill makes an erased block distinguishable from one that was already blank.
    const std::string before = Prefill("/dev/mtd0", 61);
    const testkit::ProcessResult r = RunProcess({"/usr/sbin/update", "flash_eraseall", "/dev/mtd0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The percentage is the block's offset over the partition size, rounded down: block 3 gives
    // 3/8 = 37.5, printed as 37. The bad block 2 gets the skip message in place of a progress
    // step, yet still counts towards the total, so the last step reaches 100%.
    EXPECT_EQ(r.out,
              "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 - 12% complete."
              "update: \nSkipping bad block at 0x00040000\n"
              "\rErasing 128 Kibyte @ 60000 - 37% complete.\rErasing 128 Kibyte @ 80000 - 50% complete."
              "\rErasing 128 Kibyte @ a0000 - 62% complete.\rErasing 128 Kibyte @ c0000 - 75% complete."
              "\rErasing 128 Kibyte @ e0000 - 87% complete.\rErasing 128 Kibyte @ 100000 - 100% complete.\n");
    // Blocks 0, 1 and 3 to 7.
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd0"), std::string(7 * 0x20000, '\xff')));
    // Guards the check above: had the fill left block 0 blank, an erase that did nothing could
    // pass unnoticed.
    EXPECT_NE(before.substr(0, 0x20000), std::string(0x20000, '\xff'));
}

TEST(FlashEraseall, RegularFileIsNotACharDevice) {
    ScratchDir();
    const std::string path = "/tmp/flash-test/fake-mtd";
    const std::string fake = RandomBytes(0x40000, 62);
    ASSERT_TRUE(WriteFile(path, fake));
    const testkit::ProcessResult r = RunProcess({"/usr/sbin/update", "flash_eraseall", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "update: " + path + ": not a char device\n");
    // The refusal has to come before any change to the file, so its bytes are compared as well as
    // the message.
    EXPECT_TRUE(SameBytes(ReadFile(path), fake));
}

// ---- flashcp on NAND ------------------------------------------------------------------------

// Whole pages only on NAND: a block and six pages, verified by reading back.
TEST(Flashcp, PageAlignedRegionOnNand) {
    const std::string before = Prefill("/dev/mtd5", 71);
    // 512 bytes to skip, then the region of 0x20000 + 6 * 2048 = 0x23000 bytes, then 100 bytes
    // that must not reach the flash.
    const std::string source = RandomBytes(512 + 0x20000 + 6 * 2048 + 100, 72);
    ASSERT_TRUE(WriteFile("/tmp/pkg.bin", source));
    const testkit::ProcessResult r = RunProcess(
        {"/usr/sbin/update", "flashcp", "-g", "512", "-l", "0x23000", "-o", "0x40000", "/tmp/pkg.bin", "/dev/mtd5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The region is 0x23000 / 1024 = 140 KiB and progress moves in steps of 8, so the last line
    // starts at 136, and 136/140 rounds down to 97%.
    EXPECT_TRUE(OutputMatches(r.out, "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n[...]"
                                     "\rVerifying kb: 136/140 (97%) \n"));
    std::string want = before;
    // The region runs 0x3000 bytes into a second block, so two whole blocks (0x40000 bytes) are
    // erased. The 0x1D000 bytes after the data stay 0xff, and everything outside the two blocks
    // keeps the fill.
    want.replace(0x40000, 0x40000, source.substr(512, 0x23000) + std::string(0x40000 - 0x23000, '\xff'));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd5", 0, kPartSize), want));
}

// ---- the component writer with the device's probes -----------------------------------------

class NandWriters : public testing::Test {
protected:
    // Starts each test from the selected profile, an empty call record, a fresh package and mounts
    // without UBI. The kernel command line is not set here: a test whose result depends on it
    // writes its own.
    void SetUp() override {
        dir_ = ScratchDir();
        ASSERT_EQ(SelectBoardProfile(), 0);
        ClearCalls();
        vmflash::WritePackage(kPackage, kPackageSize, {kKernel, kProgram, kBootLoader, kConfig, kTvconfig});
        WriteFixture("/proc/mounts", kPlainMounts);
    }
    // Undoes a UseProfile call in the test, so that the next test does not inherit another board.
    void TearDown() override { ASSERT_EQ(SelectBoardProfile(), 0); }
    // Looks the device up in the profile active at the time of the call, so UseProfile has to come
    // first.
    static const char* Slot(int slot) { return ActiveProfile().Slots[slot].Device; }

    // Runs the component writer on one sub-image of the package and keeps console output, error
    // output and log messages in the members for later checks. The medium comes from the active
    // profile, so a test for another board must switch before calling. Capturing is stopped before
    // the texts are taken, and both captures end with this function, so the caller's assertions
    // run outside them.
    int Component(int slot, const SubImage& sub, int32_t partSize = kPartSize) {
        LogCapture log(dir_ / "update.log");
        OutputCapture cap;
        int r = WriteComponent({.Target = Slot(slot), .Source = kPackage, .PartSize = partSize,
            .Medium = ActiveProfile().Medium, .SrcOffset = sub.offset, .Length = sub.length,
            .FlashOffset = 0});
        cap.Stop();
        out_ = cap.Out();
        err_ = cap.Err();
        log_ = log.Messages();
        return r;
    }
    // Compares whole messages, so the text passed in needs its trailing newline.
    bool Logged(const std::string& message) const {
        return std::find(log_.begin(), log_.end(), message) != log_.end();
    }

    std::filesystem::path dir_;
    // A new fixture object is made for each test, so the recorded pauses start empty every time.
    vmflash::NoPauseSystem sys_;
    std::string out_, err_;
    std::vector<std::string> log_;
};

struct ComponentCase {
    const char* name;
    int profile;
    const char* cmdline;
    const char* mounts;
    int slot;
    const SubImage* sub;
    const char* write;    // the write command, or "" when nothing is written
    const char* console;  // the console-only line before it
    // Kept apart from the slot because the data can land elsewhere: the slot 15 case erases its
    // NAND partition, but the bytes go into the UBI volume.
    const char* holds;    // the device holding the sub-image afterwards, or ""
    // When false, nothing is claimed about the target here; its contents are then checked only if
    // it is also the device in holds.
    bool targetErased;    // the target's good blocks all erased
};
// GoogleTest uses this to print a failing parameter by name instead of as raw bytes.
void PrintTo(const ComponentCase& c, std::ostream* os) { *os << c.name; }

// The cases pair up to isolate each choice. With a yaffs2 root the program is written with -o but
// the kernel still with -p; without a flash root the program goes back to -p. The boot loader's
// program takes no device argument, so only reading /dev/mtd1 shows where its data went.
const ComponentCase kComponents[] = {
    {"SquashfsKernel", kActiveProfile, kSquashfsRoot, kPlainMounts, kSlotKernel, &kKernel,
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 300000 -m /tmp/pkg.bin", "", "/dev/mtd4", false},
    {"Yaffs2Program", kActiveProfile, kYaffs2Root, kPlainMounts, kSlotProgram, &kProgram,
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 327680 -l 200000 -m /tmp/pkg.bin", "MTD_PROGRAM\n", "/dev/mtd5",
     false},
    {"Yaffs2KernelStaysPadded", kActiveProfile, kYaffs2Root, kPlainMounts, kSlotKernel, &kKernel,
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 300000 -m /tmp/pkg.bin", "", "/dev/mtd4", false},
    {"NoFlashRootBootLoader", kActiveProfile, kNoFlashRoot, kPlainMounts, kSlotUboot, &kBootLoader,
     "/usr/sbin/nandwrite_mboot -g 589824 -l 150000 -m /tmp/pkg.bin", "MTD_BOOTLOAD\n", "/dev/mtd1", false},
    {"NoFlashRootProgram", kActiveProfile, kNoFlashRoot, kPlainMounts, kSlotProgram, &kProgram,
     "/usr/sbin/nandwrite -p /dev/mtd5 -g 327680 -l 200000 -m /tmp/pkg.bin", "", "/dev/mtd5", false},
    {"Jffs2ConfigurationErasedOnly", kActiveProfile, kJffs2Root, kPlainMounts, kSlotConfig, &kConfig, "",
     "", "", true},
    {"NoFlashRootVolumeOfSlot15", kUbiSlotProfile, kNoFlashRoot, kPlainMounts, kSlotTvconfig, &kTvconfig,
     "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 806912 -s 100000 /tmp/pkg.bin", "MTD_BOOTLOAD\n",
     "/dev/ubi0_0", true},
};

class Components : public NandWriters, public testing::WithParamInterface<ComponentCase> {};

TEST_P(Components, ProbesChooseTheProgramThatWritesTheFlash) {
    const ComponentCase& c = GetParam();
    // The profile must be in place before Slot and Component read it.
    UseProfile(c.profile);
    WriteFixture("/proc/cmdline", c.cmdline);
    WriteFixture("/proc/mounts", c.mounts);
    const std::string target = Slot(c.slot);
    // Leaves known non-blank data behind, so a skipped erase or a write to the wrong blocks shows.
    Prefill(target, 63);

    ASSERT_EQ(Component(c.slot, *c.sub), 0) << err_;
    const std::string write = *c.write != '\0' ? c.console + std::string(c.write) + "\n" : "";
    // The whole output is pinned except the middle of the erase progress. An erase-only case goes
    // straight from the last progress step to the closing line.
    EXPECT_TRUE(OutputMatches(out_, "Begin write flash, mtd:" + target + "\n/tmp/busybox flash_eraseall " +
                                        target + "\n" + kEraseHead + "[...]" + kEraseTail + write +
                                        "Write flash over.\n"));
    EXPECT_EQ(Calls(), *c.write != '\0' ? Record(c.write) : "");
    if (c.targetErased) {
        EXPECT_TRUE(SameBytes(GoodBlocks(target), std::string(GoodBlocks(target).size(), '\xff')));
    }
    const std::string holds = c.holds;
    if (holds == "/dev/ubi0_0") {
        // The volume reads back whole: the sub-image, then unwritten space.
        const std::string volume = ReadFile(holds);
        // Ends the test on a short volume, before the subtraction below could wrap around.
        ASSERT_GT(volume.size(), c.sub->length);
        EXPECT_TRUE(SameBytes(volume, c.sub->Bytes() + std::string(volume.size() - c.sub->length, '\xff')));
    } else if (!holds.empty()) {
        // Data continues past a bad block. On /dev/mtd4 the 300000 bytes of the kernel fill block
        // 0, skip block 1, fill block 2 and put the last 37856 bytes into block 3; the rest must
        // read as erased.
        EXPECT_TRUE(SameBytes(GoodBlocks(holds), WrittenFromStart(holds, c.sub->Bytes())));
    }
}

INSTANTIATE_TEST_SUITE_P(Nand, Components, testing::ValuesIn(kComponents), testkit::CaseName());

// The writer's stand-in reports success with one byte of the image
// inverted on flash; the read-back finds it at its place on the device,
// past the kernel partition's bad block, in the volume, in the boot loader.
struct LandsWrongCase {
    const char* name;
    int profile;
    const char* cmdline;
    int slot;
    const SubImage* sub;
    const char* tool;
    uint32_t corruptAt;  // byte of the image
    const char* device;  // where the write went
    const char* message;
};
void PrintTo(const LandsWrongCase& c, std::ostream* os) { *os << c.name; }

const LandsWrongCase kLandsWrong[] = {
    // Image byte 0x20100 lies in the partition's third block: the second
    // is bad.
    {"KernelPastTheBadBlock", kActiveProfile, kSquashfsRoot, kSlotKernel, &kKernel, "nandwrite",
     0x20100, "/dev/mtd4",
     "Read back of /dev/mtd4 failed: differs from the image at offset 0x40100\n"},
    {"ProgramLastByte", kActiveProfile, kYaffs2Root, kSlotProgram, &kProgram, "nandwrite",
     200000 - 1, "/dev/mtd5",
     "Read back of /dev/mtd5 failed: differs from the image at offset 0x30d3f\n"},
    {"BootLoader", kActiveProfile, kNoFlashRoot, kSlotUboot, &kBootLoader, "nandwrite_mboot", 7,
     "/dev/mtd1", "Read back of /dev/mtd1 failed: differs from the image at offset 0x7\n"},
    {"Volume", kUbiSlotProfile, kNoFlashRoot, kSlotTvconfig, &kTvconfig, "ubiupdatevol", 5000,
     "/dev/ubi0_0", "Read back of /dev/ubi0_0 failed: differs from the image at offset 0x1388\n"},
};

class LandsWrong : public NandWriters, public testing::WithParamInterface<LandsWrongCase> {};

TEST_P(LandsWrong, ReadBackFailsTheWrite) {
    const LandsWrongCase& c = GetParam();
    UseProfile(c.profile);
    WriteFixture("/proc/cmdline", c.cmdline);
    Prefill(Slot(c.slot), 75);
    ASSERT_TRUE(WriteFile(std::string("/.devsim/corrupt/") + c.tool,
                          std::to_string(c.corruptAt) + "\n"));

    EXPECT_EQ(Component(c.slot, *c.sub), -1);
    EXPECT_TRUE(OutputMatches(out_, "Begin write flash, mtd:[...]\n" + std::string(c.message)));
    EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(out_.find("Write flash over."), std::string::npos) << out_;
    // Written once, not retried: the flash holds the inverted byte.
    ASSERT_EQ(Calls().size(), Calls().find('\n') + 1) << Calls();
    std::string landed = c.sub->Bytes();
    landed[c.corruptAt] = static_cast<char>(~landed[c.corruptAt]);
    const std::string device = c.device;
    if (device == "/dev/ubi0_0") {
        EXPECT_TRUE(SameBytes(ReadFile(device).substr(0, landed.size()), landed));
    } else {
        EXPECT_TRUE(SameBytes(GoodBlocks(device), WrittenFromStart(device, landed)));
    }
}

INSTANTIATE_TEST_SUITE_P(Nand, LandsWrong, testing::ValuesIn(kLandsWrong), testkit::CaseName());

TEST_F(NandWriters, UbiRuntimeEmptiesTheConfigurationInsteadOfErasing) {
    WriteFixture("/proc/cmdline", kJffs2Root);
    WriteFixture("/proc/mounts", kUbiRuntime);
    // A file in the runtime directory whose disappearance proves that the directory was really
    // emptied, not just that the command was printed.
    ASSERT_TRUE(WriteFile("/var/runtime/settings.db", "kept until now\n"));
    Prefill("/dev/mtd3", 64);
    const std::string before = GoodBlocks("/dev/mtd3");
    ASSERT_EQ(Component(kSlotConfig, kConfig), 0);
    EXPECT_EQ(out_, "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\n");
    struct stat st {};
    EXPECT_NE(stat("/var/runtime/settings.db", &st), 0);
    EXPECT_EQ(Calls(), "");
    // The partition must keep its fill: with the runtime on UBI it is neither erased nor written.
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd3"), before));
}

TEST_F(NandWriters, WriteFailingTwiceThenSucceeding) {
    WriteFixture("/proc/cmdline", kSquashfsRoot);
    Prefill("/dev/mtd4", 65);
    // Two failures leave the third attempt to succeed.
    vmflash::FailNext("nandwrite", 2);
    ASSERT_EQ(Component(kSlotKernel, kKernel), 0);
    const std::string write = "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 300000 -m /tmp/pkg.bin";
    // The command is printed once although it runs three times, and there is a single erase before
    // the first attempt. The number in brackets is the attempt, counted from 0.
    EXPECT_TRUE(OutputMatches(out_, "Begin write flash, mtd:/dev/mtd4\n[...]" + kEraseTail + write +
                                        "\nNAND flash write failed[0].\nNAND flash write failed[1].\n"
                                        "Write flash over.\n"));
    EXPECT_EQ(Calls(), Record(write) + Record(write) + Record(write));
    // One pause of a second after each failed attempt and none after the success.
    EXPECT_EQ(sys_.pauses, (std::vector<unsigned>{1, 1}));
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd4"), WrittenFromStart("/dev/mtd4", kKernel.Bytes())));
}

TEST_F(NandWriters, TenFailuresEndTheWriteOnAnErasedPartition) {
    WriteFixture("/proc/cmdline", kSquashfsRoot);
    Prefill("/dev/mtd4", 66);
    // Exactly as many failures as the writer makes attempts, so none is left to upset a later
    // test.
    vmflash::FailNext("nandwrite", 10);
    EXPECT_EQ(Component(kSlotKernel, kKernel), -1);
    const std::string write = "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 300000 -m /tmp/pkg.bin";
    std::string failures, calls;
    for (int k = 0; k < 10; ++k) {
        failures += "NAND flash write failed[" + std::to_string(k) + "].\n";
        calls += Record(write);
    }
    EXPECT_TRUE(OutputMatches(out_, "Begin write flash, mtd:/dev/mtd4\n[...]" + kEraseTail + write + "\n" +
                                        failures + "NAND flash write final failed.\n"));
    EXPECT_TRUE(Logged("NAND flash write final failed.\n"));
    EXPECT_EQ(Calls(), calls);
    // Nine pauses for ten attempts: after the last failure the writer gives up without waiting.
    EXPECT_EQ(sys_.pauses, std::vector<unsigned>(9, 1));
    // The erase came before the failing writes, so the old contents are gone even though the call
    // returns -1. Seven blocks, because block 1 is bad.
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd4"), std::string(7 * 0x20000, '\xff')));
}

// The direct load mode erases through the device busybox's applet, whose
// stand-in erases the real partition around its bad block.
TEST_F(NandWriters, ImageThroughTheDeviceBusybox) {
    const std::string image = RandomBytes(300000, 67);
    ASSERT_TRUE(WriteFile("/tmp/uImage", image));
    Prefill("/dev/mtd4", 68);
    OutputCapture cap;
    // The partition size and flash offset both lie beyond the 1 MiB partition used here. Neither
    // appears in the commands below, and the data still starts at the beginning of the node.
    int r = WriteFlashImage({.Target = "/dev/mtd4", .Source = "/tmp/uImage", .PartSize = 0xA00000,
        .Medium = MEDIUM_NAND, .SrcOffset = 0, .Length = 300000, .FlashOffset = 0x16C0000});
    cap.Stop();
    ASSERT_EQ(r, 0) << cap.Err();
    const std::string erase = "/bin/busybox flash_eraseall /dev/mtd4";
    const std::string write = "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 300000 -m /tmp/uImage";
    // Compared exactly: unlike the erase through /tmp/busybox, this one adds no progress lines to
    // the output.
    EXPECT_EQ(cap.Out(), "Begin write flash, mtd:/dev/mtd4\n" + erase + "\n" + write + "\nWrite flash over.\n");
    // Here the erase is recorded too. Record names a busybox call after its applet, so its line
    // starts with flash_eraseall followed by the quoted words of the command.
    EXPECT_EQ(Calls(), Record(erase) + Record(write));
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd4"), WrittenFromStart("/dev/mtd4", image)));
}

// An eMMC board passed explicitly: dd from the package onto the partition.
TEST_F(NandWriters, EmmcKernelByDdOntoTheBlockDevice) {
    UseProfile(kEmmcProfile);
    ASSERT_STREQ(Slot(kSlotKernel), "/dev/mmcblk0p7");
    // Emptied first, so that the "1" found at the end can only come from this write.
    WriteFixture("/proc/sys/vm/drop_caches", "");
    const std::string before = vmflash::PrefillBlockDevice("/dev/mmcblk0p7", 0x200000, 69);
    const std::string package = ReadFile(kPackage);
    ASSERT_EQ(Component(kSlotKernel, kKernel, 0x200000), 0) << err_;
    // The count is the partition size in 1 MiB units, 0x200000 / 1M = 2, and the skip is the
    // kernel's offset in bytes. The sub-image's length of 300000 does not appear in the command.
    EXPECT_EQ(out_,
              "Begin write flash, mtd:/dev/mmcblk0p7\n"
              "update CMD :dd if='/tmp/pkg.bin' of='/dev/mmcblk0p7'  bs=1M count=2 skip=4096 iflag=skip_bytes \n"
              "Write flash over.\n");
    // dd takes the package from the sub-image to its end (less than the
    // partition); the rest of the partition keeps its bytes.
    std::string want = before;
    // 0x100000 - 0x1000 = 0xFF000 bytes are copied, so the sub-images and filler behind the kernel
    // land on the partition as well.
    want.replace(0, kPackageSize - kKernel.offset, package.substr(kKernel.offset));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mmcblk0p7", 0, 0x200000), want));
    EXPECT_EQ(ReadFile("/proc/sys/vm/drop_caches"), "1\n");
    EXPECT_EQ(Calls(), "");
}

// The eMMC tool of the smaller partitions: its stand-in writes the real
// block device at the flash offset.
TEST_F(NandWriters, EmmcOtherPartitionByMmcwrite) {
    UseProfile(kEmmcProfile);
    ASSERT_STREQ(Slot(2), "/dev/mmcblk0p3");
    const std::string logo = RandomBytes(6000, 73);
    ASSERT_TRUE(WriteFile("/tmp/logo.bin", logo));
    // Where the system preparation puts it; it writes the whole chip, here
    // the partition the VM has.
    std::error_code ec;
    std::filesystem::create_directories("/var/cmdtmp", ec);
    std::filesystem::copy_file("/usr/bin/mmcwrite", "/var/cmdtmp/mmcwrite",
                               std::filesystem::copy_options::overwrite_existing, ec);
    // Also catches a directory that could not be created, since the copy into it would then fail.
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(WriteFile("/.devsim/target/mmcwrite", "/dev/mmcblk0p7\n"));
    const std::string before = vmflash::PrefillBlockDevice("/dev/mmcblk0p7", 0x200000, 74);
    OutputCapture cap;
    int r = WriteFlashImage({.Target = Slot(2), .Source = "/tmp/logo.bin", .PartSize = 0x80000,
        .Medium = MEDIUM_EMMC, .SrcOffset = 0x10, .Length = 5000, .FlashOffset = 0x40000});
    cap.Stop();
    // Removed before the assertions, so that a failure below cannot leave the redirection in place
    // for other tests.
    std::filesystem::remove("/.devsim/target/mmcwrite", ec);
    ASSERT_EQ(r, 0) << cap.Err();
    // The numbers are passed in hex: 0x1388 is the length of 5000.
    const std::string command = "/var/cmdtmp/mmcwrite '/tmp/logo.bin' 0x10 0x1388 0x40000 0x80000";
    EXPECT_EQ(cap.Out(), "Begin write flash, mtd:/dev/mmcblk0p3\nupdate CMD is " + command + "\nWrite flash over.\n");
    // Written out by hand because Record expects words without quotes, and this command quotes its
    // path.
    EXPECT_EQ(Calls(), "mmcwrite '/var/cmdtmp/mmcwrite' '/tmp/logo.bin' '0x10' '0x1388' '0x40000' '0x80000'\n");
    std::string want = before;
    // Unlike the kernel written by dd, this data goes to the flash offset, and only the 5000 bytes
    // asked for: the source's first 16 bytes and its tail stay out.
    want.replace(0x40000, 5000, logo.substr(0x10, 5000));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mmcblk0p7", 0, 0x200000), want));
}

// ---- the unlock -------------------------------------------------------------------------

struct UnlockCase {
    const char* name;
    int profile;
    // Whether the whole-chip node was opened at all. This separates a board where the unlock does
    // nothing from one where it tries without reporting anything.
    bool opened;
    const char* message;
};
void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }

// The C library has no text for error 524, so the message shows the number. The NOR profile is
// used on a NAND chip here, which is why the driver refuses.
const UnlockCase kUnlock[] = {
    {"NandBoardOpensNothing", kActiveProfile, false, ""},
    {"NorBoardOnNandsimIsRefused", kNorProfile, true, "failed to unlock flash, error Unknown error 524\n"},
};

class Unlock : public testing::TestWithParam<UnlockCase> {};

TEST_P(Unlock, ReportsAsTheBoardSays) {
    const UnlockCase& c = GetParam();
    const auto dir = ScratchDir();
    ASSERT_EQ(SelectBoardProfile(), 0);
    UseProfile(c.profile);
    // Every open of the whole-chip node shows as an event.
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.ok());
    // The watch must exist before the unlock runs, because inotify reports only what happens after
    // it is added.
    ASSERT_GE(inotify_add_watch(watch.get(), "/dev/mtd0", IN_OPEN), 0) << strerror(errno);
    std::vector<std::string> logged;
    std::string out;
    {
        LogCapture log(dir / "update.log");
        OutputCapture cap;
        UnlockNorFlash();
        cap.Stop();
        out = cap.Out();
        logged = log.Messages();
    }
    // Puts the selected profile back before the comparisons, so later tests start from it even if
    // these fail.
    ASSERT_EQ(SelectBoardProfile(), 0);
    char events[4096];
    const bool opened = read(watch.get(), events, sizeof events) > 0;
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(out, c.message);
    // The same text must be logged exactly once, and nothing at all when the board needs no
    // unlock.
    EXPECT_EQ(logged, *c.message != '\0' ? std::vector<std::string>{c.message} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Nand, Unlock, testing::ValuesIn(kUnlock), testkit::CaseName());

}  // namespace
