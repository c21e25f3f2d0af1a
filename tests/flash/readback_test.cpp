// Reading a write back: where the image lies on a NAND partition with bad
// blocks, what a difference, a short device and a failing bad-block query
// report, and the byte-for-byte layout of block devices and volumes. The
// chip is simulated in a file (flash_test_support.h).
#include <cerrno>
#include <set>
#include <string>

#include "flash/readback.h"
#include "flash_test_support.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

namespace {

using flashtest::ScratchDir;
using flashtest::SimulatedChip;
using testkit::RandomBytes;

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kSrcOffset = 0x321;
constexpr uint32_t kLength = 2 * kBlock + 5000;

struct ReadBackCase {
    const char* name;
    std::set<uint32_t> badBlocks;
    int badBlockErrno;
    uint32_t chipBlocks;
    WrittenLayout layout;
    // Builds the device's bytes from the image.
    std::string (*device)(const std::string& image, uint32_t blocks);
    int result;
    std::string out;  // with "DEV" for the device path
};
void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

// Cut or filled with erased bytes to the chip's size.
std::string ChipOf(std::string d, uint32_t blocks) {
    d.resize(blocks * kBlock, '\xff');
    return d;
}

// The image in blocks 0, 2 and 3, block 1 (bad) left as it was.
std::string AroundBlock1(const std::string& image, uint32_t blocks) {
    std::string d = image.substr(0, kBlock) + std::string(kBlock, '\x5a') + image.substr(kBlock);
    return ChipOf(d, blocks);
}
std::string FromStart(const std::string& image, uint32_t blocks) {
    return ChipOf(image, blocks);
}
std::string FlippedPastBlock1(const std::string& image, uint32_t blocks) {
    std::string d = AroundBlock1(image, blocks);
    d[2 * kBlock + 0x1234] = static_cast<char>(d[2 * kBlock + 0x1234] ^ 0x10);
    return d;
}
std::string LastByteFlipped(const std::string& image, uint32_t blocks) {
    std::string d = FromStart(image, blocks);
    d[kLength - 1] = static_cast<char>(~d[kLength - 1]);
    return d;
}

const ReadBackCase kCases[] = {
    {"GoodBlocksAroundABadOne", {1}, 0, 8, WrittenLayout::GoodBlocks, AroundBlock1, 0, ""},
    // Written as if there were no bad block: block 1 holds the image's
    // second block, the reader expects it in block 2.
    {"BadBlockNotPassedOver", {1}, 0, 8, WrittenLayout::GoodBlocks, FromStart, -1,
     "Read back of DEV failed: differs from the image at offset 0x40000\n"},
    {"FlipBehindTheBadBlock", {1}, 0, 8, WrittenLayout::GoodBlocks, FlippedPastBlock1, -1,
     "Read back of DEV failed: differs from the image at offset 0x41234\n"},
    {"LastByte", {}, 0, 8, WrittenLayout::GoodBlocks, LastByteFlipped, -1,
     "Read back of DEV failed: differs from the image at offset 0x41387\n"},
    // Three blocks, one bad: the image needs three good ones.
    {"GoodBlocksRunOut", {1}, 0, 3, WrittenLayout::GoodBlocks, AroundBlock1, -1,
     "Read back of DEV failed: the device ends before the image at offset 0x60000\n"},
    {"BadBlockQueryFails", {}, EIO, 8, WrittenLayout::GoodBlocks, FromStart, -1,
     "Read back of DEV failed: bad block query failed at offset 0x0 (Input/output error)\n"},
    // A driver without bad blocks: every block is good.
    {"NoBadBlockQuery", {}, EOPNOTSUPP, 8, WrittenLayout::GoodBlocks, FromStart, 0, ""},
    // Volumes and block devices take no notice of erase blocks.
    {"ContiguousIgnoresBlocks", {1}, 0, 8, WrittenLayout::Contiguous, FromStart, 0, ""},
    {"ContiguousDifference", {}, 0, 8, WrittenLayout::Contiguous, LastByteFlipped, -1,
     "Read back of DEV failed: differs from the image at offset 0x41387\n"},
};

class ReadBack : public testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBack, ComparesWhereTheWriterPutTheImage) {
    const ReadBackCase& c = GetParam();
    const auto dir = ScratchDir();
    const std::string source = (dir / "package").string();
    const std::string device = (dir / "mtd4").string();
    const std::string package = RandomBytes(kSrcOffset + kLength + 777, 91);
    const std::string image = package.substr(kSrcOffset, kLength);
    ASSERT_TRUE(testkit::WriteFile(source, package));
    ASSERT_TRUE(testkit::WriteFile(device, c.device(image, c.chipBlocks)));

    SimulatedChip chip;
    chip.size = c.chipBlocks * kBlock;
    chip.badBlocks = c.badBlocks;
    chip.badBlockErrno = c.badBlockErrno;
    testkit::OutputCapture cap;
    const int r = ReadBackWrite({.Device = device.c_str(), .Source = source.c_str(),
                                 .SrcOffset = kSrcOffset, .Length = kLength, .Layout = c.layout});
    cap.Stop();
    EXPECT_EQ(r, c.result);
    std::string want = c.out;
    if (size_t at = want.find("DEV"); at != std::string::npos) {
        want.replace(at, 3, device);
    }
    EXPECT_EQ(cap.Out(), want);
}

INSTANTIATE_TEST_SUITE_P(Flash, ReadBack, testing::ValuesIn(kCases), testkit::CaseName());

}  // namespace
