// Direct load mode on real kernel MTD: a NAND board on nandsim and a NOR
// board on mtdram, with the image bytes read back from the partition.
//
// Runs in the VM tier inside the device sandbox; tests/run/CMakeLists.txt
// starts it with
//   --nand-chip 128 --nand 8,8,8,8,16 --nand-bad 33 --mtdram 2048:128 --link mtd5=mtdram
// so /dev/mtd0 to /dev/mtd3 are NAND partitions of 8 blocks (1 MiB), /dev/mtd4
// (the kernel partition of both boards) has 16 blocks with its block 1 bad,
// and /dev/mtd5 (the program partition of both boards) is the NOR-like
// mtdram: 2 MiB of 128 KiB erase blocks.
#include <string>
#include <vector>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/run_status.h"
#include "flash/layout.h"
#include "run/direct_load.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/lines.h"
#include "vm_flash_support.h"

namespace {

using vmflash::GoodBlocks;
using vmflash::Prefill;
using vmflash::ReadAt;
using vmflash::SameBytes;
using vmflash::WrittenFromStart;

constexpr int kNandProfile = 9;
constexpr int kNorProfile = 4;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kNorSize = 0x200000;

struct VmDirectCase {
    const char* name;
    int profile;
    uint16_t updateType;
    uint16_t transType;
    const char* image;  // the file in /mnt/usb, used in place; nullptr: none
    size_t imageSize;
    const char* device;
    std::vector<std::string> calls;
};
void PrintTo(const VmDirectCase& c, std::ostream* os) { *os << c.name; }

const VmDirectCase kCases[] = {
    {"NandKernelPastABadBlock", kNandProfile, kCompUImage, TRANS_LOCAL, "uImage", 700000,
     "/dev/mtd4",
     {"/bin/busybox flash_eraseall /dev/mtd4",
      "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 700000 -m /mnt/usb/uImage"}},
    {"NandConfigErasedWithoutImage", kNandProfile, kCompConfig, TRANS_TFTP, nullptr, 0,
     "/dev/mtd3", {"/bin/busybox flash_eraseall /dev/mtd3"}},
    // The partition's own node, written from its start: the program
    // partition's offset on the chip (0x2380000) lies far past its end.
    {"NorProgramAtThePartitionStart", kNorProfile, kCompProgram, TRANS_LOCAL, "program.img",
     300000, "/dev/mtd5", {"/bin/busybox flashcp -g 0 -l 300000 -o 0 /mnt/usb/program.img /dev/mtd5"}},
};

class VmDirectLoad : public testing::TestWithParam<VmDirectCase> {
protected:
    void TearDown() override { ASSERT_EQ(SelectBoardProfile(), 0); }
    vmflash::NoPauseSystem sys_;
};

TEST_P(VmDirectLoad, ImageReadsBackFromThePartition) {
    const VmDirectCase& c = GetParam();
    vmflash::UseProfile(c.profile);
    vmflash::ClearCalls();
    const std::string before = Prefill(c.device, 50);
    const std::string image = testkit::RandomBytes(c.imageSize, 51);
    if (c.image != nullptr) {
        ASSERT_TRUE(testkit::WriteFile(std::string("/mnt/usb/") + c.image, image));
    }
    UpdateParams p{};
    p.UpdateType = c.updateType;
    p.TransType = c.transType;
    p.RemoteAddr.Assign("127.0.0.1");
    p.PathFlag = 1;
    p.LocalPath.Assign("/mnt/usb");
    testkit::OutputCapture cap;
    UpdateRun run;
    const int r = DirectLoad(run, &p);
    cap.Stop();
    ASSERT_EQ(r, 0) << cap.Out() << cap.Err();

    std::string calls;
    for (const std::string& command : c.calls) {
        calls += vmflash::Record(command);
    }
    std::string recorded;
    for (const std::string& line : testkit::Lines(vmflash::Calls())) {
        if (line.rfind("mt ", 0) != 0 && line.rfind("pg_ctl ", 0) != 0) {
            recorded += line + "\n";
        }
    }
    EXPECT_EQ(recorded, calls);

    if (c.profile == kNorProfile) {
        // The blocks the image covers erased and holding it, the rest as before.
        const size_t covered = (image.size() + kBlock - 1) / kBlock * kBlock;
        std::string want = before;
        want.replace(0, covered, image + std::string(covered - image.size(), '\xff'));
        EXPECT_TRUE(SameBytes(ReadAt(c.device, 0, kNorSize), want));
    } else {
        EXPECT_TRUE(SameBytes(GoodBlocks(c.device), WrittenFromStart(c.device, image)));
    }
    EXPECT_EQ(testkit::TryReadFile("/tmp/update_rate.log"), "40");
}

INSTANTIATE_TEST_SUITE_P(Boards, VmDirectLoad, testing::ValuesIn(kCases), testkit::CaseName());

// The partition's offset on the chip, as the flash copy's -o on the node:
// past the end of mtdram, refused, nothing written.
TEST(VmDirectLoadNor, ChipOffsetOnThePartitionNodeIsRefused) {
    const std::string before = Prefill("/dev/mtd5", 52);
    ASSERT_TRUE(testkit::WriteFile("/tmp/program.img", testkit::RandomBytes(300000, 53)));
    testkit::ProcessResult r = testkit::RunProcess(
        {"/bin/busybox", "flashcp", "-g", "0", "-l", "300000", "-o", "37224448",
         "/tmp/program.img", "/dev/mtd5"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(SameBytes(ReadAt("/dev/mtd5", 0, kNorSize), before));
}

}  // namespace
