// Installing runs of encrypted, signed packages in the device sandbox: the
// second stage decrypts the boot loader, kernel and program sub-images in
// place before it writes them, and later steps of the run check the package
// by its plain bytes.
//
// The package's updater is a script around this build's updater (the first
// stage's working copy, started through a link of another name: an updater
// runs only from its own copies, and counts the processes of its name): it
// records the command line of every decryption job as /proc shows it while
// the job runs, and can make one job fail or change the package between two
// steps. nandwrite is wrapped to keep the package head as it reads when a
// component is written from it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "install_run.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

// The secret part of the key seed (the rest are the head's version texts,
// which the log shows anyway).
constexpr char kKeyText[] = "Q7kSeedTextZ";
constexpr uint32_t kKernelJobKeyOffset = 192 * 1 + 128;

// None: no updater sub-image, the first stage installs itself.
// TouchingPackage: from the second relaunch on, the package's updater touches
// the package before it starts, as if the file had been replaced between
// the steps.
enum class Updater { None, Wrapper, FailingKernelJob, TouchingPackage };

std::string PackageUpdater(Updater updater) {
    std::string s =
        "#!/bin/sh\n"
        "if [ \"$1\" = aes_decrypt ]; then\n"
        "    cat /proc/$$/cmdline > /tmp/tool-cmdline.$$\n";
    if (updater == Updater::FailingKernelJob) {
        s += "    case \" $* \" in *\" -p " + std::to_string(kKernelJobKeyOffset) +
             " \"*) exit 3 ;; esac\n";
    }
    // The link is made by the relaunch, before any job starts.
    s += "else\n    ln -sf /tmp/memupdate /tmp/pkgupdater\n";
    if (updater == Updater::TouchingPackage) {
        // The relaunch is "update -local DIR ...".
        s += "    if [ \"$1\" = update ]; then\n"
             "        [ -e /tmp/relaunched ] && touch \"$3/Program.bin\"\n"
             "        : > /tmp/relaunched\n"
             "    fi\n";
    }
    return s + "fi\nexec /tmp/pkgupdater \"$@\"\n";
}

constexpr char kNandwriteWrapper[] =
    "#!/bin/sh\nfor a; do package=$a; done\nhead -c 256 \"$package\" >> /tmp/heads.seen\n"
    "exec /test/real/nandwrite \"$@\"\n";

struct Plain {
    std::string uboot = Pattern(5000, 3);
    Images im;
};

// The encrypted, signed package (boot loader 0, kernel 3, program 4, updater
// 8 unless None: the first stage then installs itself) as Program.bin in dir;
// corruptAt > 0 flips that byte of the file.
void PlaceEncryptedPackage(const DeviceRoot& root, const Plain& plain, Updater updater,
                           const std::string& dir = "/mnt/usb", size_t corruptAt = 0) {
    const std::string build = root.Dir() + "/build-encrypted";
    testkit::WriteFile(build + "/uboot", plain.uboot);
    testkit::WriteFile(build + "/kernel", plain.im.kernel);
    testkit::WriteFile(build + "/program", plain.im.program);
    std::vector<std::string> argv = {
        E2E_PKGTOOL, "create", "--output", build + "/Program.bin", "--inner", "KQLTV700R015B05",
        "--pub", "B0131P05", "--compat", kBoard, "--key-text", kKeyText, "--encrypt",
        "--image", "0=" + build + "/uboot", "--image", "3=" + build + "/kernel", "--image",
        "4=" + build + "/program", "--sign-key", TestKeys().privateKey};
    if (updater != Updater::None) {
        testkit::WriteFile(build + "/updater", PackageUpdater(updater));
        argv.insert(argv.end(), {"--image", "8=" + build + "/updater"});
    }
    testkit::ProcessResult r = testkit::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = testkit::ReadFile(build + "/Program.bin");
    // The encrypted bytes are not the plain ones.
    ASSERT_EQ(bytes.find(plain.im.program.substr(0, 272)), std::string::npos);
    if (corruptAt > 0) {
        bytes[corruptAt] ^= 0x01;
    }
    root.WriteFile(dir + "/Program.bin", bytes);
}

void PrepareEncryptedDevice(const DeviceRoot& root) {
    PrepareNandDevice(root);
    root.InstallStandin("nandwrite", "/test/real/nandwrite");
    root.WriteFile("/usr/sbin/nandwrite", kNandwriteWrapper, 0755);
}

// The decryption jobs' command lines, words joined by blanks.
std::vector<std::string> ToolCmdlines(const DeviceRoot& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(root.HostPath("/tmp"))) {
        if (entry.path().filename().string().rfind("tool-cmdline.", 0) != 0) {
            continue;
        }
        std::string line = testkit::ReadFile(entry.path().string());
        for (char& c : line) {
            c = c == '\0' ? ' ' : c;
        }
        out.push_back(line);
    }
    return out;
}

// Nothing of the key reached the log, the console or a job's command line,
// and the key-factor file is gone.
void ExpectNoKeyMaterial(const DeviceRoot& root, const RunResult& r) {
    const std::string log = root.ReadFile("/var/runtime/log/update.log").value_or("");
    const std::string seed = std::string("KQLTV700R015B05B0131P05") + kKeyText;
    for (const std::string* text : {&log, &r.out, &r.err}) {
        EXPECT_EQ(text->find(kKeyText), std::string::npos) << *text;
        EXPECT_EQ(text->find(seed), std::string::npos);
    }
    for (const std::string& c : ToolCmdlines(root)) {
        EXPECT_EQ(c.find(kKeyText), std::string::npos) << c;
        EXPECT_NE(c.find(" -K /var/tmp/update_keyfac -p "), std::string::npos) << c;
    }
    EXPECT_FALSE(root.Exists("/var/tmp/update_keyfac"));
}

struct EncryptedRunCase {
    const char* name;
    Updater updater;
    const char* dir;                 // -local DIR: where Program.bin lies
    std::vector<std::string> words;  // after -local DIR
    std::vector<std::string> steps;  // console lines, in order
    size_t jobs;                     // decryption jobs run
    size_t checks;                   // signature checks passed, first stage included
    size_t plainChecks;              // of them by the plain bytes' record
    size_t writes;                   // components written: the kernel, then the program
    size_t crcFailures;
};

const EncryptedRunCase kRunCases[] = {
    {"AllInOneStep", Updater::Wrapper, "/mnt/usb", {"all"},
     {"update uImage......", "update program......", "update all success!"}, 6, 2, 0, 2, 0},
    // The board's "all" set has OEM: uImage and program are two steps. The
    // first stage relaunches the package's updater for each, on the run's one
    // copy: the first step decrypts it, the second checks it by its record.
    {"SeparateStepsEachRelaunched", Updater::Wrapper, "/mnt/usb", {"uImage", "program"},
     {"update uImage......", "update uImage success!", "update program......",
      "update program success!"},
     6, 3, 1, 2, 0},
    // A package already in /tmp is not copied: the first relaunched step
    // decrypts it in place, the second checks that very file by its record.
    {"SeparateStepsOnePackageInTmp", Updater::Wrapper, "/tmp", {"uImage", "program"},
     {"update uImage......", "update uImage success!", "update program......",
      "update program success!"},
     6, 3, 1, 2, 0},
    // The same file changed after it was recorded: the record no longer
    // vouches for it and the plain bytes fail the encrypted package's CRC.
    {"PackageChangedBetweenSteps", Updater::TouchingPackage, "/tmp", {"uImage", "program"},
     {"update uImage......", "update uImage success!", "update check crc failed.",
      "update Program.bin failed! ulRet=-9"},
     6, 2, 0, 1, 1},
    // Without an updater of its own the first stage installs the package
    // itself: it decrypts a copy in /tmp, never the operator's stick, writes
    // every step from that copy and reports the components it installed.
    {"NoUpdaterSeparateSteps", Updater::None, "/mnt/usb", {"uImage", "program"},
     {"update relocate /mnt/usb/Program.bin -> /tmp/Program.bin", "update uImage......",
      "update program......", "done!", "update uImage success!", "update program success!"},
     6, 1, 0, 2, 0},
    {"NoUpdaterAllInOneStep", Updater::None, "/mnt/usb", {"all"},
     {"update relocate /mnt/usb/Program.bin -> /tmp/Program.bin", "update uImage......",
      "update program......", "done!", "update all success!"},
     6, 1, 0, 2, 0},
};

void PrintTo(const EncryptedRunCase& c, std::ostream* os) { *os << c.name; }

class EncryptedInstall : public ::testing::TestWithParam<EncryptedRunCase> {};

TEST_P(EncryptedInstall, WritesThePlainBytes) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const EncryptedRunCase& c = GetParam();
    DeviceRoot root;
    PrepareEncryptedDevice(root);
    Plain plain;
    ASSERT_NO_FATAL_FAILURE(PlaceEncryptedPackage(root, plain, c.updater, c.dir));
    const std::string package = std::string(c.dir) + "/Program.bin";
    const std::string original = root.ReadFile(package).value_or("");
    std::vector<std::string> argv = {"/usr/sbin/update", "-local", c.dir};
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    RunResult r = root.Run(argv, WithShim());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;

    EXPECT_TRUE(Flash(root, "/dev/mtd4") == plain.im.kernel + Erased(kPartition - plain.im.kernel.size()))
        << "kernel partition differs";
    EXPECT_TRUE(Flash(root, "/dev/mtd5") ==
                (c.writes == 2 ? plain.im.program + Erased(kPartition - plain.im.program.size())
                               : std::string(kPartition, '\0')))
        << "program partition differs";
    ExpectConsoleLines(r.out, c.steps);

    // Decrypted in six jobs before the first write of a copy; the head the
    // writes saw has lost the marker and kept the rest.
    EXPECT_EQ(Count(r.out, "To decrypt -f "), c.jobs) << r.out;
    EXPECT_EQ(ToolCmdlines(root).size(), c.updater == Updater::None ? 0 : c.jobs);
    ASSERT_EQ(root.CallsOf("nandwrite").size(), c.writes);
    const std::string seen = root.ReadFile("/tmp/heads.seen").value_or("");
    ASSERT_EQ(seen.size(), c.writes * 256u);
    for (size_t w = 0; w < c.writes; ++w) {
        const std::string head = seen.substr(256 * w, 256);
        EXPECT_EQ(head.find("ECI"), std::string::npos) << head;
        EXPECT_EQ(head.rfind("KQLTV700R015B05$", 0), 0u) << head;
    }
    const std::string log = root.ReadFile("/var/runtime/log/update.log").value_or("");
    EXPECT_EQ(Count(log, "update check crc failed."), c.crcFailures) << log;
    EXPECT_EQ(Count(log, "Count sha256 over!"), c.checks) << log;
    EXPECT_EQ(Count(log, "package decrypted in place by an earlier step: checking its plain bytes."),
              c.plainChecks);
    // Only a package in RAM is decrypted where it lies; one elsewhere (the
    // operator's stick) stays as it was, and its copy goes with the run.
    if (std::string(c.dir) != "/tmp") {
        EXPECT_TRUE(root.ReadFile(package).value_or("") == original) << package << " changed";
        EXPECT_FALSE(root.Exists("/tmp/Program.bin"));
    } else {
        // The operator's package in /tmp goes after it was installed, and
        // stays after a failed check.
        EXPECT_EQ(root.Exists("/tmp/Program.bin"), c.crcFailures > 0);
    }
    // An "all" run that installed records it, whichever stage installed.
    const std::string record =
        root.ReadFile("/var/runtime/log/update_record.log").value_or("");
    if (c.words == std::vector<std::string>{"all"} && c.writes == 2) {
        EXPECT_EQ(Count(record, "Upgraded Verion: KQLTV700R015B05\n"), 1u) << record;
    }
    ExpectNoKeyMaterial(root, r);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedInstall, testing::ValuesIn(kRunCases),
                         testkit::CaseName());

// Runs that must stop before anything reaches the flash.
struct RefusedCase {
    const char* name;
    bool failKernelJob;
    bool corruptProgram;
    const char* console;
    size_t jobs;  // decryption jobs started
};

const RefusedCase kRefusedCases[] = {
    // The CRC, made over the encrypted bytes, catches a flipped byte.
    {"CorruptedEncryptedSubImage", false, true, "update check crc failed.", 0},
    // A job that fails leaves encrypted bytes: the stage fails after all ended.
    {"FailingToolJob", true, false, "Bin decrypte failed.", 6},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class EncryptedRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EncryptedRefused, WritesNothing) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const RefusedCase& c = GetParam();
    DeviceRoot root;
    PrepareEncryptedDevice(root);
    Plain plain;
    // A byte well inside the program image, past kernel and boot loader.
    const size_t at = 4096 + plain.uboot.size() + plain.im.kernel.size() + 1000;
    ASSERT_NO_FATAL_FAILURE(
        PlaceEncryptedPackage(root, plain, c.failKernelJob ? Updater::FailingKernelJob : Updater::Wrapper,
                              "/mnt/usb", c.corruptProgram ? at : 0));

    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all"}, WithShim());
    ExpectConsoleLines(r.out, {c.console});
    EXPECT_EQ(root.CallsOf("nandwrite").size(), 0u) << r.out;
    EXPECT_EQ(root.CallsOf("mtd_erase").size(), 0u);
    EXPECT_TRUE(Flash(root, "/dev/mtd4") == std::string(kPartition, '\0'));
    EXPECT_TRUE(Flash(root, "/dev/mtd5") == std::string(kPartition, '\0'));
    EXPECT_EQ(ToolCmdlines(root).size(), c.jobs);
    EXPECT_EQ(Count(r.out, "update all success!"), 0u);
    ExpectNoKeyMaterial(root, r);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedRefused, testing::ValuesIn(kRefusedCases),
                         testkit::CaseName());

}  // namespace
