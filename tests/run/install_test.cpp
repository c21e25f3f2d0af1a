// One installation step: verification, the updater's tools, the garbage
// collectors, the configuration remount, and the writes in their fixed order
// with the progress between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "install_support.h"
#include "package/signature.h"
#include "board_profile.h"
#include "common/unique_fd.h"
#include "testkit/case_name.h"

namespace {

using namespace installtest;

// The digest the package's signature block would carry.
void SignedDigest(const std::string& path, uint8_t* digSig) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    PackageDigest d{};
    // A failed ASSERT returns from this helper only, not from the calling test: the copy below is
    // then skipped and digSig keeps its old bytes.
    ASSERT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
    memcpy(digSig, d, kDigestSize);
}

struct VerifyCase {
    const char* name;
    uint16_t bits;
    uint16_t force;
    bool crcGood;
    bool key;       // /.pub_key present
    bool digestGood;
    int result;
    const char* message;  // console line; nullptr: none of the two
    bool writes;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// -9 is the result of a failed checksum and -12 of a failed signature. The rows are picked so that
// each condition decides once: force 1 with a bad checksum goes on to the signature, a present key
// turns a wrong digest into -12, and without a key the same wrong digest passes.
const VerifyCase kVerifyCases[] = {
    {"WrongCrcStops", 0x1, 0, false, false, false, -9, "update check crc failed.", false},
    {"ForcedSkipsCrcAndChecksSignature", 0x1, 1, false, true, false, -12,
     "update check digital signature failed.", false},
    {"ForcedWithGoodSignatureWrites", 0x1, 1, false, true, true, 0, nullptr, true},
    {"ProgramStepChecksSignature", 0x2, 0, true, true, false, -12,
     "update check digital signature failed.", false},
    {"NoKeyNoSignatureCheck", 0x2, 0, true, false, false, 0, nullptr, true},
    // Only kernel and program steps verify the package (this board's
    // configuration is emptied through the file system, not written).
    {"ConfigStepDoesNotVerify", 0x8, 0, false, true, false, 0, nullptr, false},
};

class Verification : public InstallTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(Verification, ChecksBeforeAnyWrite) {
    const VerifyCase& c = GetParam();
    UsePackage("/tmp/Program.bin", PackageBytes(StandardImages(), std::nullopt, &crc_), c.bits);
    ctx_.PackageCrc = static_cast<int32_t>(c.crcGood ? crc_ : crc_ ^ 1u);
    if (c.key) {
        testkit::WriteFile("/.pub_key", "N = 00\nE = 010001\n");
    }
    if (c.digestGood) {
        SignedDigest(path_, digSig_);
    }
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    params_.ForceFlag = c.force;
    testkit::OutputCapture out;
    EXPECT_EQ(Install(c.bits, "step"), c.result);
    out.Stop();

    const std::vector<std::string> lines = testkit::Lines(out.Out());
    for (const char* m : {"update check crc failed.", "update check digital signature failed."}) {
        const bool expected = c.message != nullptr && std::string(m) == c.message;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), m), expected ? 1 : 0) << m;
    }
    EXPECT_EQ(sys_.Texts("argv").empty(), !c.writes);
    // A failed check removes the package and, for the signature, reports.
    EXPECT_EQ(std::filesystem::exists("/tmp/Program.bin"), c.result == 0);
    EXPECT_EQ(ReadRunStatus(run_).error, c.result == -12 ? -12 : 0);
    const bool sha = Logged().find("Count sha256 over!") != std::string::npos;
    EXPECT_EQ(sha, c.key && c.digestGood && c.result == 0 && c.bits != 0x8);
}

INSTANTIATE_TEST_SUITE_P(Cases, Verification, ::testing::ValuesIn(kVerifyCases),
                         testkit::CaseName());

TEST_F(InstallTest, BootlogoStepWritesNothingAndStopsCollectors) {
    UseStandardPackage(kCompBootlogo);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    testkit::OutputCapture out;
    EXPECT_EQ(Install(kCompBootlogo, "Bootlog.bin"), 0);
    out.Stop();
    EXPECT_TRUE(sys_.Texts("argv").empty());
    // The whole list is compared, so order and number count: the /tmp/oem removal first, then one
    // killall for each of mtd0, mtd1 and mtd2, and nothing after.
    EXPECT_EQ(sys_.Texts("sh"),
              (std::vector<std::string>{"rm -rf /tmp/oem", "killall -9 jffs2_gcd_mtd0",
                                        "killall -9 jffs2_gcd_mtd1", "killall -9 jffs2_gcd_mtd2"}));
    ExpectInOrder(out.Out(), {"kill cmd killall -9 jffs2_gcd_mtd0\n",
                              "kill cmd killall -9 jffs2_gcd_mtd1\n",
                              "kill cmd killall -9 jffs2_gcd_mtd2\n"});
}

TEST_F(InstallTest, OemStepKillsNoCollector) {
    UseStandardPackage(kCompOem);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    EXPECT_EQ(Install(kCompOem, "Oem.bin"), 0);
    EXPECT_EQ(sys_.Texts("sh"), std::vector<std::string>{"rm -rf /tmp/oem"});
}

struct RemountCase {
    const char* name;
    const char* cmdline;
    bool ubi;
    const char* command;  // nullptr: "remount nothing"
};

void PrintTo(const RemountCase& c, std::ostream* os) { *os << c.name; }

// The root file system type named on the kernel command line becomes the -t type of the remount.
// squashfs tells nothing about /var/runtime, so there ubi decides: true gives no remount, false
// gives jffs2. A command line without rootfstype gives no remount either.
const RemountCase kRemountCases[] = {
    {"Yaffs2Root", "root=/dev/mtdblock5 rootfstype=yaffs2", false,
     "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime"},
    {"Jffs2Root", "rootfstype=jffs2", false,
     "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
    {"NoFlashRoot", "root=/dev/mmcblk0p2", false, nullptr},
    {"SquashfsWithUbiRuntime", "rootfstype=squashfs", true, nullptr},
    {"SquashfsRuntimeOnJffs2", "rootfstype=squashfs", false,
     "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
};

class Remount : public InstallTest, public ::testing::WithParamInterface<RemountCase> {};

TEST_P(Remount, ChosenByTheRootFileSystem) {
    const RemountCase& c = GetParam();
    UseStandardPackage(kCompConfig);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    sys_.cmdline = c.cmdline;
    sys_.ubiRuntime = c.ubi;
    testkit::OutputCapture out;
    (void)Install(kCompConfig, "Config.bin");
    out.Stop();
    std::vector<std::string> mounts;
    // The step runs other shell commands as well, such as the /tmp/oem removal; rfind with
    // position 0 matches only at the start of the text, so just the mount commands are kept.
    for (const std::string& s : sys_.Texts("sh")) {
        if (s.rfind("mount ", 0) == 0) {
            mounts.push_back(s);
        }
    }
    EXPECT_EQ(mounts, c.command != nullptr ? std::vector<std::string>{c.command}
                                           : std::vector<std::string>{});
    EXPECT_EQ(out.Out().find("remount nothing\n") != std::string::npos, c.command == nullptr);
    ExpectInOrder(out.Out(), {"remount config mtd as read-only\n", "loading config....\n"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Remount, ::testing::ValuesIn(kRemountCases), testkit::CaseName());

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct ToolsCase {
    const char* name;
    bool busybox;     // /tmp/busybox executable already
    bool updateTool;  // /tmp/update executable
    int status;       // of the link or copy command
    std::string command;  // "" none; "SELF" stands for this program's path
    int result;
};

void PrintTo(const ToolsCase& c, std::ostream* os) { *os << c.name; }

// Sources are tried in this order: an existing busybox, a link to /tmp/update, a copy of the
// running executable. The last row's status 3 must come back unchanged as the result of Install.
const ToolsCase kToolsCases[] = {
    {"BusyboxThere", true, true, 0, "", 0},
    {"LinkToUpdateTool", false, true, 0, "ln -s /tmp/update /tmp/busybox", 0},
    {"CopyOfThisExecutable", false, false, 0, "cp  -f 'SELF' /tmp/busybox", 0},
    {"FailedCopyEndsTheStep", false, false, 3, "cp  -f 'SELF' /tmp/busybox", 3},
};

class UpdaterTools : public InstallTest, public ::testing::WithParamInterface<ToolsCase> {};

TEST_P(UpdaterTools, BusyboxMadeFromWhatIsThere) {
    const ToolsCase& c = GetParam();
    UseStandardPackage(kCompOem);
    if (c.busybox) {
        testkit::WriteFile("/tmp/busybox", "tools", 0755);
    }
    if (c.updateTool) {
        testkit::WriteFile("/tmp/update", "tools", 0755);
    }
    std::string expected = c.command;
    int result = c.result;
    // The link is read into 64 bytes: a longer path of this program (the
    // test runner's) is refused before any command.
    bool tooLong = false;
    // For a path of 63 characters SELF is replaced by the path and the row's result stands. At 64
    // or more the expected command becomes empty and the result -1, even in the row whose copy
    // would have failed with 3.
    if (size_t at = expected.find("SELF"); at != std::string::npos) {
        const std::string self = SelfPath();
        tooLong = self.size() >= 64;
        expected = tooLong ? "" : expected.replace(at, 4, self);
        result = tooLong ? -1 : result;
    }
    // Results are handed out in the order of the shell commands: the 0 answers the removal of
    // /tmp/oem, the second value the link or copy. Swapped, the removal would get the failure.
    sys_.shellResults = {0, c.status};
    testkit::OutputCapture out;
    EXPECT_EQ(Install(kCompOem, "Oem.bin"), result);
    out.Stop();
    std::vector<std::string> want = {"rm -rf /tmp/oem"};
    if (!expected.empty()) {
        want.push_back(expected);
    }
    EXPECT_EQ(sys_.Texts("sh"), want);
    if (tooLong) {
        EXPECT_NE(out.Out().find("read update link failed, error: path too long\n"),
                  std::string::npos)
            << out.Out();
    } else {
        EXPECT_EQ(out.Out().find("exec cmd " + expected + " failed\n") != std::string::npos,
                  result != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterTools, ::testing::ValuesIn(kToolsCases),
                         testkit::CaseName());

// Each write command as "erase DEV" or "write DEV LEN", in order, with the
// update rate file as it was when the command was handed over.
std::vector<std::string> WritesWithRates(const InstallSystem& sys) {
    std::vector<std::string> out;
    // Counts argv calls only, because rates has one entry for each of those and none for a shell
    // command; advancing it for skipped calls would pair writes with the wrong rate.
    size_t argvIndex = 0;
    for (const auto& c : sys.calls) {
        if (c.runner != "argv") {
            continue;
        }
        std::vector<std::string> w;
        std::istringstream in(c.text);
        for (std::string word; in >> word;) {
            w.push_back(word);
        }
        std::string what;
        // The command /tmp/busybox flash_eraseall /dev/mtd5 splits into three words and becomes
        // erase /dev/mtd5; a command of any other form is treated as a write.
        if (w.size() == 3 && w[1] == "flash_eraseall") {
            what = "erase " + w[2];
        } else {
            std::string dev, len;
            // The bound i + 1 keeps the look at the following word inside the list, also for an
            // empty one, where size minus 1 would wrap. The device may follow -p or -o, the length
            // follows -l.
            for (size_t i = 0; i + 1 < w.size(); ++i) {
                if (w[i] == "-p" || w[i] == "-o") {
                    dev = w[i + 1];
                }
                if (w[i] == "-l") {
                    len = w[i + 1];
                }
            }
            what = "write " + dev + " " + len;
        }
        out.push_back(what + " @" + sys.rates[argvIndex]);
        ++argvIndex;
    }
    return out;
}

struct OrderCase {
    const char* name;
    uint32_t bits;
    bool forceRule;  // the installed versions make the boot loader rule fire
    std::vector<std::string> writes;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Board 6: NAND with a tvconfig slot; a jffs2 root, so every partition is
// erased and written with nandwrite. Its tvconfig slot names table entry 14,
// past the 14 entries of a package: the step writes an empty sub-image to
// the program device.
const OrderCase kOrderCases[] = {
    {"ForcedBootLoaderAfterKernel", 0x80B, true,
     {"erase /dev/mtd4 @-", "write /dev/mtd4 3000 @-", "erase /dev/mtd1 @-",
      "write /dev/mtd1 1000 @-", "erase /dev/mtd5 @60", "write /dev/mtd5 5000 @60",
      "erase /dev/mtd5 @65", "write /dev/mtd5 0 @65", "erase /dev/mtd3 @85"}},
    {"RequestedBootLoaderAfterTvconfig", 0x80F, true,
     {"erase /dev/mtd4 @-", "write /dev/mtd4 3000 @-", "erase /dev/mtd5 @60",
      "write /dev/mtd5 5000 @60", "erase /dev/mtd5 @65", "write /dev/mtd5 0 @65",
      "erase /dev/mtd1 @80", "write /dev/mtd1 1000 @80", "erase /dev/mtd3 @85"}},
};

class WriteOrder : public InstallTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(WriteOrder, KernelBootLoaderProgramTvconfigBootLoaderConfig) {
    const OrderCase& c = GetParam();
    testsupport::ScopedBoardProfile board(6);
    UseStandardPackage(0);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    sys_.cmdline = "rootfstype=jffs2";
    if (c.forceRule) {
        run_.Values.LocalInnerVersion.Assign("KQLTV700R014B02");
        run_.Values.PubVersion.Assign("B0118P76");
        testkit::WriteFile("/proc/uboot_rev", "RV06\n");
    }
    sys_.rateAtWrite = true;
    testkit::OutputCapture out;
    EXPECT_EQ(Install(c.bits, "step"), 0);
    out.Stop();
    EXPECT_EQ(WritesWithRates(sys_), c.writes);
    EXPECT_EQ(testkit::ReadFile(kUpdateRatePath), "85");
    const bool forced = (c.bits & kCompUboot) == 0;
    EXPECT_EQ(out.Out().find("Local need to force update uboot version: RV06\n") !=
                  std::string::npos,
              forced);
    ExpectInOrder(out.Out(), {"update uImage......\n", forced ? "loading u-boot.bin....\n" : "",
                              "update program......\n", "update tvconfig......\n",
                              forced ? "" : "loading u-boot.bin....\n", "loading config....\n"});
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteOrder, ::testing::ValuesIn(kOrderCases),
                         testkit::CaseName());

// Every published value, in order: the rate file is a FIFO whose reader
// stays open, so each publication's bytes follow the previous ones (every
// value here has two digits).
TEST_F(InstallTest, ProgressReportedInOrder) {
    UseStandardPackage(0);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    ASSERT_EQ(mkfifo(kUpdateRatePath, 0644), 0);
    // Opening a FIFO for reading with O_NONBLOCK returns at once, though nobody writes yet. With
    // this end open, opens for writing inside Install do not wait for a reader.
    UniqueFd readEnd(open(kUpdateRatePath, O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(readEnd.ok());
    std::string published;
    std::thread reader([&] {
        // The length test comes first, since size() - 3 would wrap for a shorter string. The loop
        // ends only at the marker written after Install, because read gives 0 whenever no writer
        // is open, which happens between publications.
        while (published.size() < 3 || published.compare(published.size() - 3, 3, "end") != 0) {
            char buf[64];
            ssize_t n = read(readEnd.get(), buf, sizeof buf);
            if (n > 0) {
                published.append(buf, static_cast<size_t>(n));
            } else {
                std::this_thread::yield();
            }
        }
    });
    EXPECT_EQ(Install(kCompUImage | kCompProgram, "All.bin"), 0);
    {
        UniqueFd end(open(kUpdateRatePath, O_WRONLY));
        ASSERT_EQ(write(end.get(), "end", 3), 3);
    }
    // The string published belongs to the reader thread until it is joined; reading it earlier
    // would be a data race.
    reader.join();
    // A FIFO left behind would make the next open for writing wait for a reader.
    Remove(kUpdateRatePath);
    // Split in pairs this reads 60, 65, 70, 80, 85, then the marker.
    EXPECT_EQ(published, "6065708085end");
}

}  // namespace
