// Whole installing runs of the real updater in the device sandbox: the
// package carries this very updater as its updater sub-image, the first
// stage hands over to it, and the second stage writes the simulated NAND
// partitions (regular files that the updater's own flash tools see as MTD
// devices through the mtd_preload shim; nandwrite is the sandbox's
// stand-in). Every tool call is recorded.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;
using namespace e2e;

constexpr size_t kPartition = 8 * 0x20000;  // eight 128 KiB erase blocks
constexpr char kShimInRoot[] = "/test/mtd_preload.so";

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

struct Images {
    std::string kernel = Pattern(200000, 1);
    std::string program = Pattern(300000, 2) + "end of program";
    std::string updater;  // empty: this build's updater
};

// A signed package (kernel at 3, program at 4, updater at 8) in the sandbox
// directory; returns its host path.
std::string BuildPackage(const DeviceRoot& root, const Images& im, const char* name) {
    const std::string dir = root.Dir() + "/build-" + name;
    testkit::WriteFile(dir + "/kernel", im.kernel);
    testkit::WriteFile(dir + "/program", im.program);
    std::string updater = im.updater.empty() ? devroot::UpdateExecutable() : dir + "/updater";
    if (!im.updater.empty()) {
        testkit::WriteFile(updater, im.updater);
    }
    testkit::ProcessResult r = testkit::RunProcess(
        {E2E_PKGTOOL, "create", "--output", dir + "/Program.bin", "--inner", "KQLTV700R015B05",
         "--pub", "B0131P05", "--compat", kBoard, "--image", "3=" + dir + "/kernel", "--image",
         "4=" + dir + "/program", "--image", "8=" + updater, "--sign-key", TestKeys().privateKey});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir + "/Program.bin";
}

// The NAND board's kernel and program partitions, the shim, a key.
void PrepareNandDevice(const DeviceRoot& root, bool key = true) {
    DeviceSpec spec;
    spec.pubKey = key;
    PrepareDevice(root, spec);
    root.MakeFlash("/dev/mtd4", kPartition, 0x00);
    root.MakeFlash("/dev/mtd5", kPartition, 0x00);
    root.WriteProc("mtd", "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\n"
                          "mtd1: 00100000 00020000 \"kernel\"\nmtd2: 00100000 00020000 \"rootfs\"\n");
    root.InstallExecutable(E2E_MTD_PRELOAD, kShimInRoot);
}

RunOptions WithShim() {
    RunOptions o;
    o.devsimArgs = {"--env", std::string("LD_PRELOAD=") + kShimInRoot};
    o.timeoutSec = 180;
    return o;
}

std::string Flash(const DeviceRoot& root, const char* dev) {
    return root.ReadFile(dev).value_or("");
}

std::string Erased(size_t n) { return std::string(n, '\xFF'); }

TEST(InstallRun, AllFromUsbStickRelocatesHandsOverAndWrites) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "all")));

    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all"}, WithShim());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;

    // The partitions hold the sub-images, the rest erased.
    const std::string kernel = Flash(root, "/dev/mtd4");
    const std::string program = Flash(root, "/dev/mtd5");
    EXPECT_TRUE(kernel == im.kernel + Erased(kPartition - im.kernel.size()))
        << "kernel partition differs";
    EXPECT_TRUE(program == im.program + Erased(kPartition - im.program.size()))
        << "program partition differs";

    ExpectConsoleLines(
        r.out,
        {"Start update process: /usr/sbin/update -local /mnt/usb all ",
         "after encode, szUpdatePara: all  -w", "update dir: /tmp ",
         "update path check bin: /mnt/usb/Program.bin, need: /tmp/Program.bin, Relocale: 1 ",
         "update relocate /mnt/usb/Program.bin -> /tmp/Program.bin",
         "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp' 'all' "
         "'-w' -loop)",
         // The second stage.
         "Start update process: update -local /tmp all -w -loop ",
         "update uImage......", "Begin write flash, mtd:/dev/mtd4",
         "/tmp/busybox flash_eraseall /dev/mtd4", "update program......",
         "Begin write flash, mtd:/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5", "done!",
         "update all success!",
         // The first stage again: its own end, silent about components.
         "done!"});
    EXPECT_EQ(Count(r.out, "update all success!"), 1u) << r.out;
    EXPECT_EQ(testkit::Lines(r.out).back(), "Update success. System reboot now...");

    // The tools: erases through the updater's own tool, writes by nandwrite.
    std::vector<std::vector<std::string>> nand;
    for (const auto& c : root.CallsOf("nandwrite")) {
        nand.push_back(c.Args());
    }
    const std::string srcKernel = std::to_string(4096);
    EXPECT_EQ(nand.size(), 2u);
    if (nand.size() == 2) {
        EXPECT_EQ(nand[0][1], "/dev/mtd4");
        EXPECT_EQ(nand[0][5], std::to_string(im.kernel.size()));
        EXPECT_EQ(nand[1][1], "/dev/mtd5");
        EXPECT_EQ(nand[1][5], std::to_string(im.program.size()));
        EXPECT_EQ(nand[1][7], "/tmp/Program.bin");
    }
    EXPECT_EQ(root.CallsOf("mtd_erase").size(), 16u);

    // The hand-over's traces are gone; the record has one entry.
    EXPECT_FALSE(root.Exists("/tmp/Program.bin"));
    EXPECT_FALSE(root.Exists("/tmp/lnAll.bin"));
    EXPECT_TRUE(root.Exists("/mnt/usb/Program.bin"));
    const std::vector<std::string> record =
        testkit::Lines(root.ReadFile("/var/runtime/log/update_record.log").value_or(""));
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0], "Previous Verion: KQLTV700R015B02");
    EXPECT_EQ(record[1], "Upgraded Verion: KQLTV700R015B05");
    EXPECT_FALSE(record[2].empty());

    // The reboot: log copied first, then the reset byte.
    EXPECT_EQ(root.ReadProc("rmc/test").value_or(""), "r");
    EXPECT_EQ(r.initSignals, (std::vector<std::string>{"SIGTERM", "SIGTERM", "SIGTERM"}));
    const std::string log = root.ReadFile("/var/runtime/log/update.log").value_or("");
    ExpectLogTexts(log, {"Start update process: /usr/sbin/update -local /mnt/usb all",
                         "create hard link /tmp/lnAll.bin success",
                         "Start update process: update -local /tmp all -w -loop",
                         "Count sha256 over!", "update uImage......", "update program......",
                         "done!", "update all success!", "done!",
                         "Update success. System reboot now..."});
}

}  // namespace
