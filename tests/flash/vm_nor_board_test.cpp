// A NOR board on real kernel MTD: the flash copy and erase tools of the
// updater, the NOR branches of the writers and the NOR unlock, with the
// bytes read back from the simulated flash.
//
// Runs in the VM tier inside the device sandbox; tests/flash/CMakeLists.txt
// starts it with
//   --nand-chip 128 --nand 8,8,8,8,8 --mtdram 2048:128 --link mtd0=mtdram
// so /dev/mtd0 is the NOR-like chip (mtdram: 2 MiB of 128 KiB erase blocks,
// no bad-block support) and /dev/mtd1 to /dev/mtd4 are NAND partitions of 8
// blocks (1 MiB) each, standing in for the partition nodes the NOR profile
// names.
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
using vmflash::Calls;
using vmflash::ClearCalls;
using vmflash::OutputMatches;
using vmflash::Prefill;
using vmflash::ReadAt;
using vmflash::Record;
using vmflash::SameBytes;
using vmflash::UseProfile;
using testkit::RandomBytes;
using testkit::RunProcess;

constexpr char kChip[] = "/dev/mtd0";
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kChipSize = 0x200000;
constexpr uint32_t kPartSize = 0x100000;
// The NOR board of the built-in table used for the writers and the unlock.
constexpr int kNorProfile = 4;

// ---- flashcp: "update flashcp ..." on the chip ---------------------------------------

struct FlashcpCase {
    const char* name;
    size_t sourceSize;
    std::vector<std::string> options;  // between the tool name and the two paths
    bool fileAsDevice;                 // a regular file instead of the chip
    int status;
    std::string out;  // exact, or with one "[...]"
    std::string err;
    // What the chip holds afterwards: [eraseAt, +eraseLen) erased, with the
    // source's [srcOffset, +dataLen) at eraseAt; the rest as before.
    uint32_t eraseAt, eraseLen, srcOffset, dataLen;
};
void PrintTo(const FlashcpCase& c, std::ostream* os) { *os << c.name; }

constexpr char kFakeDevice[] = "/tmp/flash-test/fake-mtd";

const std::string kWrite128 =
    "\rWriting kb: 0/128 (0%) \rWriting kb: 8/128 (6%) \rWriting kb: 16/128 (12%) "
    "\rWriting kb: 24/128 (18%) \rWriting kb: 32/128 (25%) \rWriting kb: 40/128 (31%) "
    "\rWriting kb: 48/128 (37%) \rWriting kb: 56/128 (43%) \rWriting kb: 64/128 (50%) "
    "\rWriting kb: 72/128 (56%) \rWriting kb: 80/128 (62%) \rWriting kb: 88/128 (68%) "
    "\rWriting kb: 96/128 (75%) \rWriting kb: 104/128 (81%) \rWriting kb: 112/128 (87%) "
    "\rWriting kb: 120/128 (93%) \n";

std::string Verifying(std::string writing) {
    for (size_t at = 0; (at = writing.find("Writing", at)) != std::string::npos;) {
        writing.replace(at, 7, "Verifying");
    }
    return writing;
}

const FlashcpCase kFlashcp[] = {
    {"OneBlockRegion", 4096 + 0x20000 + 3000, {"-g", "4096", "-l", "0x20000", "-o", "0x40000"}, false, 0,
     "\rErasing block: 1/1 (100%) \n" + kWrite128 + Verifying(kWrite128), "", 0x40000, kBlock, 4096,
     0x20000},
    {"OneByteErasesAWholeBlock", 100, {"-g", "7", "-l", "1", "-o", "0x20000"}, false, 0,
     "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n", "", 0x20000,
     kBlock, 7, 1},
    {"WithoutLengthTheWholeFile", 200000, {"-o", "0x60000"}, false, 0,
     "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n\rWriting kb: 0/195 (0%) "
     "[...]\rVerifying kb: 192/195 (98%) \n",
     "", 0x60000, 2 * kBlock, 0, 200000},
    {"EmptySourceTouchesNothing", 0, {"-o", "0x40000"}, false, 0, "\n\n\n", "", 0, 0, 0, 0},
    {"ShortSourceFailsAfterTheErase", 4096 + 10000, {"-g", "4096", "-l", "0x20000", "-o", "0x40000"},
     false, 1, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/128 (0%) \rWriting kb: 8/128 (6%) ",
     "update: short read\n", 0x40000, kBlock, 4096, 8192},
    {"UnalignedOffsetRefusedByTheDriver", 100, {"-g", "0", "-l", "16", "-o", "0x1000"}, false, 1,
     "\rErasing block: 1/1 (100%) ",
     "update: erase error at 0x1000 on /dev/mtd0 (error Invalid argument)\n", 0, 0, 0, 0},
    {"RegionPastTheChipsEnd", 0x40000, {"-g", "0", "-l", "0x40000", "-o", "0x1e0000"}, false, 1,
     "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) ",
     "update: erase error at 0x200000 on /dev/mtd0 (error Invalid argument)\n", 0x1e0000, kBlock, 0, 0},
    {"RegularFileIsNotAnMtdDevice", 1000, {"-g", "0", "-l", "1000", "-o", "0"}, true, 1, "",
     std::string("update: ") + kFakeDevice + " is not a MTD flash device\n", 0, 0, 0, 0},
};

class Flashcp : public testing::TestWithParam<FlashcpCase> {};

TEST_P(Flashcp, CopiesTheRegionOntoTheChip) {
    const FlashcpCase& c = GetParam();
    ScratchDir();
    const std::string source = RandomBytes(c.sourceSize, 21);
    ASSERT_TRUE(testkit::WriteFile("/tmp/pkg.bin", source));
    const std::string before = Prefill(kChip, 22);
    const std::string fake = RandomBytes(0x40000, 23);
    ASSERT_TRUE(testkit::WriteFile(kFakeDevice, fake));

    std::vector<std::string> argv = {"/usr/sbin/update", "flashcp"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("/tmp/pkg.bin");
    argv.push_back(c.fileAsDevice ? kFakeDevice : kChip);
    const testkit::ProcessResult r = RunProcess(argv);

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(OutputMatches(r.out, c.out));
    EXPECT_EQ(r.err, c.err);
    std::string want = before;
    want.replace(c.eraseAt, c.eraseLen, std::string(c.eraseLen, '\xff'));
    want.replace(c.eraseAt, c.dataLen, source.substr(c.srcOffset, c.dataLen));
    EXPECT_TRUE(SameBytes(ReadAt(kChip, 0, kChipSize), want));
    EXPECT_TRUE(SameBytes(testkit::ReadFile(kFakeDevice), fake));
}

INSTANTIATE_TEST_SUITE_P(Nor, Flashcp, testing::ValuesIn(kFlashcp), testkit::CaseName());

// ---- flash_eraseall ---------------------------------------------------------------------

TEST(FlashEraseall, EveryBlockOfTheChipIsErased) {
    ASSERT_TRUE(vmflash::BadBlocks(kChip).empty());
    Prefill(kChip, 31);
    const testkit::ProcessResult r = RunProcess({"/usr/sbin/update", "flash_eraseall", kChip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(OutputMatches(r.out,
                              "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 -  "
                              "6% complete.[...]\rErasing 128 Kibyte @ 1e0000 - 93% complete."
                              "\rErasing 128 Kibyte @ 200000 - 100% complete.\n"));
    EXPECT_EQ(r.out.find("Skipping"), std::string::npos);
    EXPECT_TRUE(SameBytes(ReadAt(kChip, 0, kChipSize), std::string(kChipSize, '\xff')));
}

// ---- the NOR unlock ----------------------------------------------------------------------

TEST(Unlock, ChipWithoutLockSupportRefusesAndIsReported) {
    const auto dir = ScratchDir();
    UseProfile(kNorProfile);
    LogCapture log(dir / "update.log");
    OutputCapture cap;
    UnlockNorFlash();
    cap.Stop();
    ASSERT_EQ(SelectBoardProfile(), 0);
    EXPECT_EQ(cap.Out(), "failed to unlock flash, error Operation not supported\n");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"failed to unlock flash, error Operation not supported\n"});
}

// ---- the writers' NOR branches -------------------------------------------------------------

class NorWriters : public testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchDir();
        UseProfile(kNorProfile);
        // A NOR board's root and runtime: no UBI.
        ASSERT_TRUE(testkit::WriteFile("/proc/cmdline",
                                          "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=jffs2\n"));
        ASSERT_TRUE(testkit::WriteFile("/proc/mounts", "/dev/root / jffs2 rw 0 0\n"));
        ClearCalls();
        chip_ = Prefill(kChip, 41);
        part3_ = Prefill("/dev/mtd3", 42);
        part4_ = Prefill("/dev/mtd4", 43);
    }
    void TearDown() override { ASSERT_EQ(SelectBoardProfile(), 0); }
    const char* Slot(int slot) const { return ActiveProfile().Slots[slot].Device; }

    std::filesystem::path dir_;
    vmflash::NoPauseSystem sys_;
    std::string chip_, part3_, part4_;
};

TEST_F(NorWriters, ComponentGoesToTheWholeChipAtItsFlashOffset) {
    const vmflash::SubImage kernel{0x1000, 300000, 44};
    vmflash::WritePackage("/tmp/pkg.bin", 0x80000, {kernel});
    ASSERT_STREQ(Slot(kSlotKernel), "/dev/mtd4");
    OutputCapture cap;
    int r = WriteComponent({.Target = Slot(kSlotKernel), .Source = "/tmp/pkg.bin",
        .PartSize = kPartSize, .Medium = MEDIUM_NOR, .SrcOffset = kernel.offset,
        .Length = kernel.length, .FlashOffset = 0x100000});
    cap.Stop();
    ASSERT_EQ(r, 0) << cap.Err();
    EXPECT_TRUE(OutputMatches(cap.Out(),
                              "Begin write flash, mtd:/dev/mtd4\n"
                              "/tmp/busybox flashcp -g 4096 -l 300000 -o 1048576 /tmp/pkg.bin /dev/mtd0\n"
                              "\rErasing block: 1/3 (33%) [...]\rVerifying kb: 288/292 (98%) \n"
                              "Write flash over.\n"));
    // Three blocks from the flash offset erased and holding the kernel; the
    // partition node the profile names is not written.
    std::string want = chip_;
    want.replace(0x100000, 3 * kBlock, kernel.Bytes() + std::string(3 * kBlock - kernel.length, '\xff'));
    EXPECT_TRUE(SameBytes(ReadAt(kChip, 0, kChipSize), want));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd4", 0, kPartSize), part4_));
    EXPECT_TRUE(sys_.pauses.empty());
}

TEST_F(NorWriters, ConfigurationPartitionIsErasedOnly) {
    vmflash::WritePackage("/tmp/pkg.bin", 0x40000, {{0x100, 5000, 45}});
    ASSERT_STREQ(Slot(kSlotConfig), "/dev/mtd3");
    OutputCapture cap;
    int r = WriteComponent({.Target = Slot(kSlotConfig), .Source = "/tmp/pkg.bin",
        .PartSize = kPartSize, .Medium = MEDIUM_NOR, .SrcOffset = 0x100, .Length = 5000,
        .FlashOffset = 0});
    cap.Stop();
    ASSERT_EQ(r, 0) << cap.Err();
    EXPECT_TRUE(OutputMatches(cap.Out(),
                              "Begin write flash, mtd:/dev/mtd3\n/tmp/busybox flash_eraseall /dev/mtd3\n"
                              "\rErasing 128 Kibyte @ 0 -  0% complete.[...]"
                              "\rErasing 128 Kibyte @ 100000 - 100% complete.\nWrite flash over.\n"));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd3", 0, kPartSize), std::string(kPartSize, '\xff')));
    EXPECT_TRUE(SameBytes(ReadAt(kChip, 0, kChipSize), chip_));
}

// The direct load mode runs the device busybox's flashcp on the partition
// node, at the node's start whatever the partition's offset on the chip;
// its stand-in writes the real device. Two refusals are retried.
TEST_F(NorWriters, ImageThroughTheDeviceBusyboxAfterTwoFailures) {
    const std::string image = RandomBytes(200000, 46);
    ASSERT_TRUE(testkit::WriteFile("/tmp/uImage", image));
    vmflash::FailNext("flashcp", 2);
    LogCapture log(dir_ / "update.log");
    OutputCapture cap;
    int r = WriteFlashImage({.Target = Slot(kSlotKernel), .Source = "/tmp/uImage",
        .PartSize = kPartSize, .Medium = MEDIUM_NOR, .SrcOffset = 0, .Length = 200000,
        .FlashOffset = 0x40000});
    cap.Stop();
    ASSERT_EQ(r, 0) << cap.Err();
    const std::string command = "/bin/busybox flashcp -g 0 -l 200000 -o 0 /tmp/uImage /dev/mtd4";
    EXPECT_EQ(cap.Out(), "Begin write flash, mtd:/dev/mtd4\n" + command +
                             "\nNOR flash write failed[0] error [1]\n"
                             "NOR flash write failed[1] error [1]\nWrite flash over.\n");
    EXPECT_TRUE(log.Has("NOR flash write failed[1] error [1]\n"));
    EXPECT_EQ(Calls(), Record(command) + Record(command) + Record(command));
    EXPECT_EQ(sys_.pauses, (std::vector<unsigned>{1, 1}));
    std::string want = part4_;
    want.replace(0, 2 * kBlock, image + std::string(2 * kBlock - image.size(), '\xff'));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd4", 0, kPartSize), want));
    EXPECT_TRUE(SameBytes(ReadAt(kChip, 0, kChipSize), chip_));
}

}  // namespace
