// The first-stage hand-over: where the package must lie for the relaunched
// updater, the link that keeps it, the relaunch words and the result.
#include <sys/stat.h>

#include "install_support.h"
#include "testkit/case_name.h"

namespace {

using namespace installtest;

// Stands for a file system that is not in memory: a package outside /tmp that lies on it has to be
// copied.
constexpr unsigned long kExt4 = 0xEF53;

// One row: where the package lies and how the run was started, then the commands, questions and
// link expected from the step.
struct HandOverCase {
    const char* name;
    const char* package;
    // What the system double answers when asked about the package's file system. For packages
    // under /tmp the question is not asked, so there the value has no effect.
    unsigned long fsType;
    bool linkExists;  // the link name is there before the step
    uint16_t force;
    uint16_t reboot;
    // Given to the last shell command, the relaunch; the commands before it succeed.
    int relaunchResult;
    int result;
    std::vector<std::string> shell;
    std::vector<std::string> statfs;
    // The directory handed to the relaunched updater, a slash, then "ln" and the step name. A
    // package left in place keeps its trailing slash, so "/tmp/" gives "/tmp//lnAll.bin"; a copied
    // one uses "/tmp" and gives "/tmp/lnAll.bin".
    const char* linkName;
    // 0 when something already had the link name before the step, 1 when the step made the link.
    int created;
};

// Keeps gtest's failure output to the case name.
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

// Shell commands are compared as exact text, so quotes, doubled slashes and word order in these
// rows all matter. '-w' is expected with either reboot value, and '-f' just when force is set.
const HandOverCase kCases[] = {
    {.name = "DownloadedPackageStays",
     .package = "/tmp/Program.bin", .fsType = kExt4, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp//lnAll.bin", .created = 1},
    // The relaunched updater's own package path: no copy onto itself.
    {.name = "OtherNameOfTheTmpPackageStays",
     .package = "/tmp//Program.bin", .fsType = kExt4, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp//' 'all' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp///lnAll.bin", .created = 1},
    {.name = "UsbPackageCopiedToTmp",
     .package = "/mnt/usb/Program.bin", .fsType = kExt4, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem", "cp -f '/mnt/usb/Program.bin' /tmp/Program.bin",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp' 'all' '-w' -loop"},
     .statfs = {"/mnt/usb/Program.bin"}, .linkName = "/tmp/lnAll.bin", .created = 1},
    // The shell must not act on characters of the path.
    {.name = "PathQuotedForTheCopy",
     .package = "/mnt/usb/$(x)`y`\\z/Program.bin", .fsType = kExt4, .linkExists = false,
     .force = 0, .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem", "cp -f '/mnt/usb/$(x)`y`\\z/Program.bin' /tmp/Program.bin",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp' 'all' '-w' -loop"},
     .statfs = {"/mnt/usb/$(x)`y`\\z/Program.bin"}, .linkName = "/tmp/lnAll.bin", .created = 1},
    {.name = "OtherTmpfsDirectoryStays",
     .package = "/mnt/ram/Program.bin", .fsType = kTmpfsMagic, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/ram/' 'all' '-w' -loop"},
     .statfs = {"/mnt/ram/Program.bin"}, .linkName = "/mnt/ram//lnAll.bin", .created = 1},
    {.name = "RamfsDirectoryStays",
     .package = "/mnt/ram/Program.bin", .fsType = kRamfsMagic, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/ram/' 'all' '-w' -loop"},
     .statfs = {"/mnt/ram/Program.bin"}, .linkName = "/mnt/ram//lnAll.bin", .created = 1},
    {.name = "ExistingLinkKept",
     .package = "/tmp/Program.bin", .fsType = kExt4, .linkExists = true, .force = 0, .reboot = 0,
     .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp//lnAll.bin", .created = 0},
    // The second stage waits whatever the first stage's reboot choice.
    {.name = "ForcedRebootingRunPassesForceAndWait",
     .package = "/tmp/Program.bin", .fsType = kExt4, .linkExists = false, .force = 1,
     .reboot = 1, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-f' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp//lnAll.bin", .created = 1},
    {.name = "FailingSecondStageFailsTheStep",
     .package = "/tmp/Program.bin", .fsType = kExt4, .linkExists = false, .force = 0,
     .reboot = 0, .relaunchResult = 244, .result = 244,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp//lnAll.bin", .created = 1},
};

// Takes the parameter through WithParamInterface because InstallTest is already a gtest Test;
// TestWithParam would bring in a second Test base.
class HandOver : public InstallTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOver, RelaunchesThePackagesUpdaterOnThePackage) {
    const HandOverCase& c = GetParam();
    UseStandardPackage(kCompAll | kCompFirstStage, c.package);
    params_.ForceFlag = c.force;
    params_.RebootFlag = c.reboot;
    // Derived from the row: the file system was asked about once and the answer was not a memory
    // one. The USB rows give true; the tmpfs and ramfs rows ask but give false, and the /tmp rows
    // do not ask.
    const bool copied = c.statfs.size() == 1 && c.fsType == kExt4;
    if (copied) {
        // What the recorded copy would have made.
        testkit::WriteFile("/tmp/Program.bin", testkit::ReadFile(c.package));
    }
    // Has to come after the fixture's SetUp, which removes the files in /tmp whose names begin
    // with "ln".
    if (c.linkExists) {
        testkit::WriteFile(c.linkName, "left from an earlier step");
    }
    sys_.fsType = c.fsType;
    // One slot per command of the longest list: clean, copy, relaunch. The relaunch is the last,
    // so a list of two sets slot 1 and a list of three slot 2; with 244 the results are 0, 244, 0.
    // A row with four commands needs a fourth slot.
    sys_.shellResults = {0, 0, 0};
    sys_.shellResults[c.shell.size() - 1] = c.relaunchResult;
    testkit::OutputCapture out;

    // The relaunch status is expected back unchanged, 244 included. The name "All.bin" is what
    // ends up in the link name.
    EXPECT_EQ(Install(0x0C3, "All.bin"), c.result);
    out.Stop();

    EXPECT_EQ(sys_.Texts("sh"), c.shell);
    // Erase and write commands go through the argv runner, so an empty list means the first stage
    // left the flash alone.
    EXPECT_TRUE(sys_.Texts("argv").empty());
    EXPECT_EQ(sys_.statfsPaths, c.statfs);
    EXPECT_STREQ(link_.LinkName, c.linkName);
    EXPECT_EQ(link_.Created, c.created);
    // These are the bytes of the updater sub-image in StandardImages. SetUp removed any earlier
    // /tmp/busybox, so the step itself must have extracted them.
    EXPECT_EQ(testkit::ReadFile("/tmp/busybox"), "#!/bin/sh\nexit 0\n");
    // Skipped for the kept link: the file put there beforehand is a separate one, not a name of
    // the package.
    if (c.created == 1) {
        // A second name of the very package the relaunched updater reads.
        struct stat pkg {}, lnk {};
        // Both calls must succeed before the comparison, since two failed ones would leave two
        // zero inode numbers, which are equal.
        ASSERT_EQ(stat(link_.PackageName, &pkg), 0);
        ASSERT_EQ(stat(c.linkName, &lnk), 0);
        EXPECT_EQ(pkg.st_ino, lnk.st_ino);
    }
    const std::string relocale = std::string("Relocale: ") + (copied ? "1" : "0") + " \n";
    // The directory line reads /tmp even for a package that stays in /mnt/ram; the Relocale digit
    // is what tells a copied package from one left in place.
    ExpectInOrder(out.Out(),
                  {std::string("after encode, szUpdatePara: all  ") + (c.force ? "-f " : "") +
                       "-w\n",
                   "update dir: /tmp \n",
                   std::string("update path check bin: ") + c.package +
                       ", need: /tmp/Program.bin, " + relocale});
    if (c.result != 0) {
        EXPECT_NE(out.Out().find(") failed\n"), std::string::npos) << out.Out();
    }
    // Nothing is verified or written by the first stage itself.
    EXPECT_EQ(Logged().find("Count sha256"), std::string::npos);
    // The progress stands at 20 after the hand-over, also in the row whose second stage fails.
    EXPECT_EQ(ReadRunStatus().progress, 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOver, ::testing::ValuesIn(kCases), testkit::CaseName());

// A package cut in transfer holds less of its updater than the table says:
// nothing is extracted or run.
TEST_F(InstallTest, CutUpdaterIsNeitherExtractedNorRun) {
    // The updater is the last of the standard images and 17 bytes long, so taking 5 bytes off the
    // end cuts into it and leaves the other images whole.
    std::string bytes = PackageBytes(StandardImages());
    bytes.resize(bytes.size() - 5);
    // The table must still load from the cut file, as UsePackage asserts, so the failure expected
    // below comes from the installation step.
    UsePackage("/tmp/Program.bin", bytes, kCompAll | kCompFirstStage);
    testkit::OutputCapture out;
    EXPECT_EQ(Install(0x0C3, "All.bin"), -1);
    out.Stop();
    EXPECT_NE(out.Out().find("RelocateUpdate failed.\n"), std::string::npos) << out.Out();
    // SetUp removed this file, so finding none shows that not even a partial updater was written.
    EXPECT_FALSE(std::filesystem::exists("/tmp/busybox"));
    // The clean-up runs before the extraction; neither the chmod nor the relaunch follows it.
    EXPECT_EQ(sys_.Texts("sh"), std::vector<std::string>{"rm -rf /tmp/oem"});
    EXPECT_EQ(link_.Created, 0);
}

// An empty updater sub-image: the first stage installs the step itself.
TEST_F(InstallTest, FirstStageWithoutUpdaterInstallsDirectly) {
    std::vector<pkgtest::TestImage> images = StandardImages();
    // Drops the updater, which relies on it being the last entry of StandardImages.
    images.pop_back();
    UsePackage("/tmp/Program.bin", PackageBytes(images), kCompAll | kCompFirstStage);
    // The erase commands below name this file. In the direct load tests, whose /tmp holds no
    // busybox, they name /bin/busybox.
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    EXPECT_EQ(Install(0x0C3, "All.bin"), 0);
    const std::vector<std::string> argv = sys_.Texts("argv");
    // Must hold before the list is indexed. The erases of the kernel and program partitions are at
    // positions 0 and 2, each followed by one further command.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], "/tmp/busybox flash_eraseall /dev/mtd4");
    EXPECT_EQ(argv[2], "/tmp/busybox flash_eraseall /dev/mtd5");
    // No link is made, because no second stage needs the package.
    EXPECT_EQ(link_.Created, 0);
}

}  // namespace
