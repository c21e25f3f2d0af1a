// The boot loader force rule as a step of the installation: the forced write
// on the boot loader partition of the simulated device.
#include <fcntl.h>

#include <algorithm>

#include "install_support.h"
#include "testkit/case_name.h"

namespace {

using namespace installtest;

// The real writers and the sandbox's stand-ins: the device busybox serves
// the erase, nandwrite_mboot the boot loader.
class ForcedBootLoader : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        std::filesystem::copy_file("/bin/busybox", "/tmp/busybox");
        for (const char* dev : {"/dev/mtd1", "/dev/mtd4"}) {
            testkit::WriteFile(dev, std::string(8192, '\0'));
        }
        run_.Values.LocalInnerVersion.Assign("KQLTV700R014B02");
        run_.Values.PubVersion.Assign("B0118P76");
        testkit::WriteFile("/proc/uboot_rev", "RV06\n");
        Remove("/proc/cmdline");
    }
    void TearDown() override {
        Remove("/proc/uboot_rev");
        InstallTest::TearDown();
    }
    std::string Flash(const char* dev, size_t n) { return testkit::ReadFile(dev).substr(0, n); }
    testsupport::ScopedSystem device_;  // the real runners, over the recording one
};

TEST_F(ForcedBootLoader, KernelStepWritesTheBootLoaderAfterTheKernel) {
    UseStandardPackage(kCompUImage);
    testkit::OutputCapture out;
    EXPECT_EQ(Install(kCompUImage, "uImage.bin"), 0);
    out.Stop();
    EXPECT_EQ(Flash("/dev/mtd4", 3001), std::string(3000, 'K') + '\xFF');
    EXPECT_EQ(Flash("/dev/mtd1", 1001), std::string(1000, 'B') + '\xFF');
    ExpectInOrder(out.Out(), {"update uImage......\n", "Begin write flash, mtd:/dev/mtd4\n",
                              "Local need to force update uboot version: RV06\n",
                              "loading u-boot.bin....\n", "Begin write flash, mtd:/dev/mtd1\n"});
    EXPECT_NE(Logged().find("read FileName:u-boot.bin, FileLength:1000, FileOffset: 4096, "
                            "FlashOffset:1310720\n"),
              std::string::npos);
}

// A step that asks for the boot loader writes it once, late, without the rule.
TEST_F(ForcedBootLoader, BootLoaderStepNeverAppliesTheRule) {
    UseStandardPackage(kCompUboot);
    testkit::OutputCapture out;
    EXPECT_EQ(Install(kCompUboot, "Uboot.bin"), 0);
    out.Stop();
    EXPECT_EQ(Flash("/dev/mtd1", 1001), std::string(1000, 'B') + '\xFF');
    EXPECT_EQ(out.Out().find("Local need to force"), std::string::npos) << out.Out();
    const std::vector<std::string> lines = testkit::Lines(out.Out());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "loading u-boot.bin...."), 1);
    EXPECT_EQ(Flash("/dev/mtd4", 4), std::string(4, '\0'));
}

TEST_F(ForcedBootLoader, FailedForcedWriteEndsTheStep) {
    UseStandardPackage(kCompProgram);
    Remove("/dev/mtd1");  // the boot loader device is missing
    testkit::WriteFile("/dev/mtd5", std::string(8192, '\0'));
    testkit::OutputCapture out;
    EXPECT_NE(Install(kCompProgram, "Program.bin"), 0);
    out.Stop();
    EXPECT_NE(Logged().find("update uboot failed.\n"), std::string::npos);
    // The program is never reached.
    EXPECT_EQ(Flash("/dev/mtd5", 4), std::string(4, '\0'));
    EXPECT_EQ(out.Out().find("update program......"), std::string::npos);
}

}  // namespace
