// The armhf build's flash tools on the device's kind of kernel: a 32-bit Arm
// guest whose nandsim answers the requests (MEMGETINFO, MEMERASE,
// MEMGETBADBLOCK with its 64-bit offset) with the records as a 32-bit
// process lays them out. Each case reads the bytes back through the kernel.
//
// Runs in the armhf guest itself (run-in-vm --arch armhf); tests/flash/
// CMakeLists.txt starts it with
//   --nand-chip 128 --nand 8,8,8 --nand-bad 2,17
// so /dev/mtd0, /dev/mtd1 and /dev/mtd2 are NAND partitions of 8 blocks
// (1 MiB), /dev/mtd0 with its block 2 bad and /dev/mtd2 with its block 1 bad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"
#include "vm_mtd.h"

namespace {

using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::RunProcess;
using vmflash::BadBlocks;
using vmflash::GoodBlocks;
using vmflash::OutputMatches;
using vmflash::Prefill;
using vmflash::ReadAt;
using vmflash::SameBytes;

constexpr uint32_t kPartSize = 0x100000;
constexpr uint32_t kBlock = 0x20000;
constexpr char kSource[] = "/tmp/pkg.bin";

// The kernel's own figures of a device, from sysfs.
uint64_t SysfsNumber(const std::string& dev, const char* field) {
    const std::string text = ReadFile("/sys/class/mtd/" + dev + "/" + field);
    return text.empty() ? UINT64_MAX : std::stoull(text, nullptr, 0);
}

testkit::ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), UPDATE_EXECUTABLE);
    return RunProcess(args);
}

// ---- the records as the kernel fills them -----------------------------------------

struct GeometryCase {
    const char* name;
    const char* dev;
    std::set<uint32_t> bad;
};

const GeometryCase kGeometry[] = {
    {.name = "BadThirdBlock", .dev = "mtd0", .bad = {2 * kBlock}},
    {.name = "AllGood", .dev = "mtd1", .bad = {}},
    {.name = "BadSecondBlock", .dev = "mtd2", .bad = {kBlock}},
};

class Geometry : public testing::TestWithParam<GeometryCase> {};

// Every field of MEMGETINFO where the kernel's sysfs has it, and
// MEMGETBADBLOCK asked block by block: a record of another layout shifts the
// fields or makes the request unknown.
TEST_P(Geometry, RecordsMatchTheKernelsFigures) {
    const GeometryCase& c = GetParam();
    const std::string node = std::string("/dev/") + c.dev;
    const mtd_info_user info = vmflash::MtdInfo(node);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.flags, MTD_CAP_NANDFLASH);
    EXPECT_EQ(info.size, SysfsNumber(c.dev, "size"));
    EXPECT_EQ(info.size, kPartSize);
    EXPECT_EQ(info.erasesize, SysfsNumber(c.dev, "erasesize"));
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.writesize, SysfsNumber(c.dev, "writesize"));
    EXPECT_EQ(info.writesize, 2048u);
    EXPECT_EQ(info.oobsize, SysfsNumber(c.dev, "oobsize"));
    EXPECT_EQ(info.oobsize, 64u);
    EXPECT_EQ(BadBlocks(node), c.bad);
    EXPECT_EQ(SysfsNumber(c.dev, "bad_blocks"), c.bad.size());
}

INSTANTIATE_TEST_SUITE_P(Nand, Geometry, testing::ValuesIn(kGeometry), testkit::CaseName());

// ---- flash_eraseall -------------------------------------------------------------------

struct EraseCase {
    const char* name;
    const char* dev;
    uint32_t bad;
    // Exactly what the x86 build prints on the same partitions.
    const char* out;
};

const EraseCase kErase[] = {
    {.name = "ThirdBlockBad",
     .dev = "/dev/mtd0",
     .bad = 2 * kBlock,
     .out = "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 - 12% complete."
            "update: \nSkipping bad block at 0x00040000\n"
            "\rErasing 128 Kibyte @ 60000 - 37% complete.\rErasing 128 Kibyte @ 80000 - 50% complete."
            "\rErasing 128 Kibyte @ a0000 - 62% complete.\rErasing 128 Kibyte @ c0000 - 75% complete."
            "\rErasing 128 Kibyte @ e0000 - 87% complete.\rErasing 128 Kibyte @ 100000 - 100% complete.\n"},
    {.name = "SecondBlockBad",
     .dev = "/dev/mtd2",
     .bad = kBlock,
     .out = "\rErasing 128 Kibyte @ 0 -  0% complete."
            "update: \nSkipping bad block at 0x00020000\n"
            "\rErasing 128 Kibyte @ 40000 - 25% complete.\rErasing 128 Kibyte @ 60000 - 37% complete."
            "\rErasing 128 Kibyte @ 80000 - 50% complete.\rErasing 128 Kibyte @ a0000 - 62% complete."
            "\rErasing 128 Kibyte @ c0000 - 75% complete.\rErasing 128 Kibyte @ e0000 - 87% complete."
            "\rErasing 128 Kibyte @ 100000 - 100% complete.\n"},
};

class FlashEraseall : public testing::TestWithParam<EraseCase> {};

// The bad block is skipped, with its message, and stays bad; every other
// block reads back erased.
TEST_P(FlashEraseall, SkipsTheBadBlockAndErasesTheOthers) {
    const EraseCase& c = GetParam();
    const std::string before = Prefill(c.dev, 61);
    const testkit::ProcessResult r = Tool({"flash_eraseall", c.dev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(SameBytes(GoodBlocks(c.dev), std::string(7 * kBlock, '\xff')));
    EXPECT_NE(before.substr(0, kBlock), std::string(kBlock, '\xff'));
    EXPECT_EQ(BadBlocks(c.dev), (std::set<uint32_t>{c.bad}));
}

INSTANTIATE_TEST_SUITE_P(Nand, FlashEraseall, testing::ValuesIn(kErase), testkit::CaseName());

// ---- flashcp --------------------------------------------------------------------------

// Whole pages only on NAND: a block and six pages from an offset in the
// source, verified by reading back; the blocks around it keep their bytes.
TEST(Flashcp, PageAlignedRegionOnNand) {
    const std::string before = Prefill("/dev/mtd1", 71);
    const std::string source = RandomBytes(512 + kBlock + 6 * 2048 + 100, 72);
    ASSERT_TRUE(testkit::WriteFile(kSource, source));
    const testkit::ProcessResult r =
        Tool({"flashcp", "-g", "512", "-l", "0x23000", "-o", "0x40000", kSource, "/dev/mtd1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(OutputMatches(r.out, "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n[...]"
                                     "\rVerifying kb: 136/140 (97%) \n"));
    std::string want = before;
    want.replace(0x40000, 0x40000, source.substr(512, 0x23000) + std::string(0x40000 - 0x23000, '\xff'));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd1", 0, kPartSize), want));
}

// flashcp does not skip bad blocks: the kernel refuses to erase one, and
// the copy stops there with nothing written.
TEST(Flashcp, RegionOverABadBlockStopsAtItsErase) {
    const std::string before = Prefill("/dev/mtd0", 73);
    ASSERT_TRUE(testkit::WriteFile(kSource, RandomBytes(2 * kBlock, 74)));
    const testkit::ProcessResult r = Tool({"flashcp", "-o", "0x20000", kSource, "/dev/mtd0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: erase error at 0x40000 on /dev/mtd0 (error Input/output error)\n");
    EXPECT_EQ(r.out, "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) ");
    std::string want = before;
    want.replace(kBlock, kBlock, std::string(kBlock, '\xff'));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd0", 0, kBlock * 2), want.substr(0, kBlock * 2)));
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd0", 3 * kBlock, 5 * kBlock), before.substr(3 * kBlock)));
}

}  // namespace
