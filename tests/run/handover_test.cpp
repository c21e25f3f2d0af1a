// The first-stage hand-over: where the package must lie for the relaunched
// updater, the link that keeps it, the relaunch words and the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_support.h"
#include "testkit/case_name.h"

namespace {

using namespace installtest;

// Stands for a file system that is not in memory: a package outside /tmp that lies on it has to be
// copied.
constexpr unsigned long kExt4 = 0xEF53;

struct HandOverCase {
    const char* name;
    const char* package;
    unsigned long fsType;
    bool linkExists;  // the link name is there before the step
    uint16_t force;
    uint16_t reboot;
    int relaunchResult;
    int result;
    std::vector<std::string> shell;
    std::vector<std::string> statfs;
    const char* linkName;
    int created;
    bool alone = false;  // the run holds the run lock alone
};

// Keeps gtest's failure output to the case name.
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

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
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp' 'all' '-w' -loop"},
     .statfs = {"/mnt/usb/Program.bin"}, .linkName = "/tmp/lnAll.bin", .created = 1},
    // The shell must not act on characters of the path.
    {.name = "PathQuotedForTheCopy",
     .package = "/mnt/usb/$(x)`y`\\z/Program.bin", .fsType = kExt4, .linkExists = false,
     .force = 0, .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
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
    // A run alone with the lock: the file under the link name beside a
    // package in another RAM directory is a killed run's, replaced by a link
    // of this package.
    {.name = "StaleLinkBesideRamPackageReplaced",
     .package = "/mnt/ram/Program.bin", .fsType = kTmpfsMagic, .linkExists = true, .force = 0,
     .reboot = 0, .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/ram/' 'all' '-w' -loop"},
     .statfs = {"/mnt/ram/Program.bin"}, .linkName = "/mnt/ram//lnAll.bin", .created = 1,
     .alone = true},
    {.name = "StaleLinkInTmpReplaced",
     .package = "/tmp/Program.bin", .fsType = kExt4, .linkExists = true, .force = 0, .reboot = 0,
     .relaunchResult = 0, .result = 0,
     .shell = {"rm -rf /tmp/oem",
               "chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' -loop"},
     .statfs = {}, .linkName = "/tmp//lnAll.bin", .created = 1, .alone = true},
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
    const bool copied = c.statfs.size() == 1 && c.fsType == kExt4;
    if (c.linkExists) {
        testkit::WriteFile(c.linkName, "left from an earlier step");
    }
    if (c.alone) {
        OwnStaleLinks(run_);
    }
    sys_.fsType = c.fsType;
    sys_.shellResults = {0, 0, 0};
    sys_.shellResults[c.shell.size() - 1] = c.relaunchResult;
    testkit::OutputCapture out;

    EXPECT_EQ(Install(0x0C3, "All.bin"), c.result);
    out.Stop();

    EXPECT_EQ(sys_.Texts("sh"), c.shell);
    EXPECT_TRUE(sys_.Texts("argv").empty());
    EXPECT_EQ(sys_.statfsPaths, c.statfs);
    EXPECT_STREQ(link_.LinkName, c.linkName);
    EXPECT_EQ(link_.Created, c.created);
    EXPECT_EQ(testkit::ReadFile("/tmp/busybox"), "#!/bin/sh\nexit 0\n");
    if (copied) {
        // The run's own file: root's, for no one else to open.
        struct stat own {};
        ASSERT_EQ(stat("/tmp/Program.bin", &own), 0);
        EXPECT_EQ(own.st_mode & 07777, 0600u);
        EXPECT_TRUE(testkit::ReadFile("/tmp/Program.bin") == testkit::ReadFile(c.package));
    }
    if (c.created == 1) {
        // A second name of the very package the relaunched updater reads.
        struct stat pkg {}, lnk {};
        ASSERT_EQ(stat(link_.PackageName, &pkg), 0);
        ASSERT_EQ(stat(c.linkName, &lnk), 0);
        EXPECT_EQ(pkg.st_ino, lnk.st_ino);
    }
    const std::string relocale = std::string("Relocale: ") + (copied ? "1" : "0") + " \n";
    ExpectInOrder(out.Out(),
                  {std::string("after encode, szUpdatePara: all  ") + (c.force ? "-f " : "") +
                       "-w\n",
                   "update dir: /tmp \n",
                   std::string("update path check bin: ") + c.package +
                       ", need: /tmp/Program.bin, " + relocale});
    if (c.result != 0) {
        EXPECT_NE(out.Out().find(") failed\n"), std::string::npos) << out.Out();
    }
    const std::string removed = std::string("removed stale link ") + c.linkName + "\n";
    EXPECT_EQ(Logged().find(removed) != std::string::npos, c.alone && c.linkExists) << Logged();
    // Nothing is verified or written by the first stage itself.
    EXPECT_EQ(Logged().find("Count sha256"), std::string::npos);
    EXPECT_EQ(ReadRunStatus(run_).progress, 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOver, ::testing::ValuesIn(kCases), testkit::CaseName());

// A package under /tmp's shared name is used as it stands only when no one but
// root can change it; otherwise the run copies it into a file of its own, and
// a writer that holds the old file open changes nothing the run reads.
struct TrustCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool copied;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

const TrustCase kTrustCases[] = {
    {"RootsOwnIsUsed", 0, 0644, false},
    {"RootsReadOnlyIsUsed", 0, 0400, false},
    {"GroupWritableIsCopied", 0, 0664, true},
    {"OthersWritableIsCopied", 0, 0666, true},
    {"UsersFileIsCopied", 1000, 0644, true},
};

class TmpPackageTrust : public InstallTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TmpPackageTrust, OnlyRootsOwnFileIsUsedInPlace) {
    const TrustCase& c = GetParam();
    const std::string bytes = PackageBytes(StandardImages());
    testkit::WriteFile("/tmp/Program.bin", bytes);
    if (chown("/tmp/Program.bin", c.owner, c.owner) != 0) {
        GTEST_SKIP() << "no other owner here";
    }
    ASSERT_EQ(chmod("/tmp/Program.bin", c.mode), 0);
    struct stat before {};
    ASSERT_EQ(stat("/tmp/Program.bin", &before), 0);
    const int held = open("/tmp/Program.bin", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    testkit::OutputCapture out;

    bool copied = false;
    EXPECT_EQ(RelocatePackage(run_, "/tmp/Program.bin", &copied), 0);
    out.Stop();
    EXPECT_EQ(copied, c.copied);
    // The holder writes after the run has its file.
    ASSERT_EQ(pwrite(held, "FOREIGN", 7, 4096), 7);
    close(held);

    struct stat after {};
    ASSERT_EQ(stat("/tmp/Program.bin", &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.copied);
    if (c.copied) {
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_TRUE(testkit::ReadFile("/tmp/Program.bin") == bytes) << "the copy changed";
        ExpectInOrder(out.Out(), {"update file /tmp/Program.bin may be changed by others",
                                  "Relocale: 1 \n",
                                  "update relocate /tmp/Program.bin -> /tmp/Program.bin\n"});
    } else {
        EXPECT_NE(out.Out().find("Relocale: 0 \n"), std::string::npos) << out.Out();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TmpPackageTrust, ::testing::ValuesIn(kTrustCases),
                         testkit::CaseName());

// A link under /tmp's shared name is never followed.
TEST_F(InstallTest, LinkAtTmpPackageNameIsRefused) {
    testkit::WriteFile("/mnt/usb/Program.bin", PackageBytes(StandardImages()));
    ASSERT_EQ(symlink("/mnt/usb/Program.bin", "/tmp/Program.bin"), 0);
    testkit::OutputCapture out;
    bool copied = false;
    EXPECT_EQ(RelocatePackage(run_, "/tmp/Program.bin", &copied), -1);
    out.Stop();
    EXPECT_FALSE(copied);
    EXPECT_EQ(out.Out(), "package /tmp/Program.bin is not a regular file\n");
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/Program.bin", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Nor does the link make the package it points to one in /tmp: that
    // package is copied, over the link.
    EXPECT_EQ(RelocatePackage(run_, "/mnt/usb/Program.bin", &copied), 0);
    EXPECT_TRUE(copied);
    ASSERT_EQ(lstat("/tmp/Program.bin", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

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
    images.pop_back();
    UsePackage("/tmp/Program.bin", PackageBytes(images), kCompAll | kCompFirstStage);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    EXPECT_EQ(Install(0x0C3, "All.bin"), 0);
    const std::vector<std::string> argv = sys_.Texts("argv");
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], "/tmp/busybox flash_eraseall /dev/mtd4");
    EXPECT_EQ(argv[2], "/tmp/busybox flash_eraseall /dev/mtd5");
    EXPECT_EQ(link_.Created, 0);
    // It installed, so it reports like a second stage.
    testkit::OutputCapture out;
    ReportInstalled(run_, &params_);
    out.Stop();
    ExpectInOrder(out.Out(), {"update uImage success!\n", "update program success!\n"});
}

}  // namespace
