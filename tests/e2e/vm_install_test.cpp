// The whole installing run on real kernel NAND in the VM tier: the guest's
// nandsim partitions at the device's names, a bad block in each of the
// kernel and program partitions. The package carries this updater; the
// first stage hands over to it and the second writes through the kernel's
// MTD driver. tests/e2e/CMakeLists.txt starts the guest with
//   --nand-chip 128 --nand 8,8,8,8,8,16 --nand-bad 33,41
// so /dev/mtd4 (kernel) and /dev/mtd5 (program) have their block 1 bad.
#include <string>
#include <vector>

#include "package/crc.h"
#include "pkg_test_support.h"
#include "testkit/lines.h"
#include "vm_flash_support.h"

namespace {

using testkit::ReadFile;
using testkit::RunProcess;
using testkit::WriteFile;
using vmflash::BadBlocks;
using vmflash::GoodBlocks;
using vmflash::SameBytes;
using vmflash::WrittenFromStart;

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

// Two blocks and more, so that each write crosses its partition's bad block.
const std::string kKernel = Pattern(300000, 1);
const std::string kProgram = Pattern(500000, 2) + "end of program";

std::string Package() {
    pkgtest::TestPackage pkg;
    pkg.compat = "X5-BOARD-A";
    pkg.images = {{.index = 3, .name = "uImage", .data = kKernel},
                  {.index = 4, .name = "program", .data = kProgram},
                  {.index = 8, .name = "update", .data = ReadFile(UPDATE_EXECUTABLE)}};
    const std::string unsigned_ = pkg.Bytes();
    const uint32_t crc = Crc32Mpeg2Update(kCrcInit, unsigned_.data() + 4096, unsigned_.size() - 4096);
    pkg.head = "KQLTV700R015B05$x$B0131P05$" + std::to_string(crc) + "$key$";
    return pkg.Bytes();
}

TEST(VmInstallRun, AllFromUsbStickOnKernelNand) {
    ASSERT_EQ(BadBlocks("/dev/mtd4"), (std::set<uint32_t>{0x20000}));
    ASSERT_EQ(BadBlocks("/dev/mtd5"), (std::set<uint32_t>{0x20000}));
    WriteFile("/proc/board_type", "X5-BOARD-A\n");
    WriteFile("/program/.version", "PUB:B0131P02\nNEW:B0131P02\nINN:KQLTV700R015B02\n");
    ASSERT_EQ(RunProcess({"/bin/sh", DEVICE_LIB_SCRIPT, "/"}).status, 0);
    WriteFile("/mnt/usb/Program.bin", Package());

    const testkit::ProcessResult r =
        RunProcess({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd4"), WrittenFromStart("/dev/mtd4", kKernel)));
    EXPECT_TRUE(SameBytes(GoodBlocks("/dev/mtd5"), WrittenFromStart("/dev/mtd5", kProgram)));
    const std::vector<std::string> lines = testkit::Lines(r.out);
    for (const char* want : {"update uImage......", "update program......", "update all success!"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testkit::Lines(ReadFile("/var/runtime/log/update_record.log")).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists("/tmp/Program.bin"));
}

}  // namespace
