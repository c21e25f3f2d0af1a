// Installing runs of encrypted, signed packages in the device sandbox: the
// second stage decrypts the boot loader, kernel and program sub-images in
// place before it writes them, and later steps of the run check the package
// by its plain bytes.
//
// The package's updater is a script around this build's updater (the first
// stage's working copy, started through a link of another name: an updater
// runs only from its own copies, and counts the processes of its name): it
// records the
// command line of every decryption job as /proc shows it while the job runs,
// and can make one job fail. nandwrite is wrapped to keep the package head as
// it reads when a component is written from it.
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

std::string PackageUpdater(bool failKernelJob) {
    std::string s =
        "#!/bin/sh\n"
        "if [ \"$1\" = aes_decrypt ]; then\n"
        "    cat /proc/$$/cmdline > /tmp/tool-cmdline.$$\n";
    if (failKernelJob) {
        s += "    case \" $* \" in *\" -p " + std::to_string(kKernelJobKeyOffset) +
             " \"*) exit 3 ;; esac\n";
    }
    // The link is made by the relaunch, before any job starts.
    return s + "else\n    ln -sf /tmp/memupdate /tmp/pkgupdater\nfi\nexec /tmp/pkgupdater \"$@\"\n";
}

constexpr char kNandwriteWrapper[] =
    "#!/bin/sh\nfor a; do package=$a; done\nhead -c 256 \"$package\" >> /tmp/heads.seen\n"
    "exec /test/real/nandwrite \"$@\"\n";

struct Plain {
    std::string uboot = Pattern(5000, 3);
    Images im;
};

enum class Updater { None, Wrapper, FailingKernelJob };

// The encrypted, signed package (boot loader 0, kernel 3, program 4, updater
// 8 unless None: the first stage then installs itself) at
// /mnt/usb/Program.bin; corruptAt > 0 flips that byte of the file.
void PlaceEncryptedPackage(const DeviceRoot& root, const Plain& plain, Updater updater,
                           size_t corruptAt = 0) {
    const std::string dir = root.Dir() + "/build-encrypted";
    testkit::WriteFile(dir + "/uboot", plain.uboot);
    testkit::WriteFile(dir + "/kernel", plain.im.kernel);
    testkit::WriteFile(dir + "/program", plain.im.program);
    std::vector<std::string> argv = {
        E2E_PKGTOOL, "create", "--output", dir + "/Program.bin", "--inner", "KQLTV700R015B05",
        "--pub", "B0131P05", "--compat", kBoard, "--key-text", kKeyText, "--encrypt",
        "--image", "0=" + dir + "/uboot", "--image", "3=" + dir + "/kernel", "--image",
        "4=" + dir + "/program", "--sign-key", TestKeys().privateKey};
    if (updater != Updater::None) {
        testkit::WriteFile(dir + "/updater", PackageUpdater(updater == Updater::FailingKernelJob));
        argv.insert(argv.end(), {"--image", "8=" + dir + "/updater"});
    }
    testkit::ProcessResult r = testkit::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = testkit::ReadFile(dir + "/Program.bin");
    // The encrypted bytes are not the plain ones.
    ASSERT_EQ(bytes.find(plain.im.program.substr(0, 272)), std::string::npos);
    if (corruptAt > 0) {
        bytes[corruptAt] ^= 0x01;
    }
    root.WriteFile("/mnt/usb/Program.bin", bytes);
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
    std::vector<std::string> words;  // after -local /mnt/usb
    std::vector<std::string> steps;  // the second stage's write lines, in order
    size_t jobs;                     // decryption jobs run
    size_t checks;                   // signature checks passed, first stage included
    size_t plainChecks;              // of them by the plain bytes' record
};

const EncryptedRunCase kRunCases[] = {
    {"AllInOneStep", Updater::Wrapper, {"all"},
     {"update uImage......", "update program......", "update all success!"}, 6, 2, 0},
    // The board's "all" set has OEM: uImage and program are two steps. The
    // first stage relaunches the package's updater for each, on a fresh copy.
    {"SeparateStepsEachRelaunched", Updater::Wrapper, {"uImage", "program"},
     {"update uImage......", "update uImage success!", "update program......",
      "update program success!"},
     12, 3, 0},
};

void PrintTo(const EncryptedRunCase& c, std::ostream* os) { *os << c.name; }

class EncryptedInstall : public ::testing::TestWithParam<EncryptedRunCase> {};

TEST_P(EncryptedInstall, WritesThePlainBytes) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const EncryptedRunCase& c = GetParam();
    DeviceRoot root;
    PrepareEncryptedDevice(root);
    Plain plain;
    ASSERT_NO_FATAL_FAILURE(PlaceEncryptedPackage(root, plain, c.updater));
    std::vector<std::string> argv = {"/usr/sbin/update", "-local", "/mnt/usb"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    RunResult r = root.Run(argv, WithShim());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;

    EXPECT_TRUE(Flash(root, "/dev/mtd4") == plain.im.kernel + Erased(kPartition - plain.im.kernel.size()))
        << "kernel partition differs";
    EXPECT_TRUE(Flash(root, "/dev/mtd5") ==
                plain.im.program + Erased(kPartition - plain.im.program.size()))
        << "program partition differs";
    ExpectConsoleLines(r.out, c.steps);

    // Decrypted in six jobs before the first write of a copy; the head the
    // writes saw has lost the marker and kept the rest.
    EXPECT_EQ(Count(r.out, "To decrypt -f "), c.jobs) << r.out;
    EXPECT_EQ(ToolCmdlines(root).size(), c.updater == Updater::None ? 0 : c.jobs);
    ASSERT_EQ(root.CallsOf("nandwrite").size(), 2u);
    const std::string seen = root.ReadFile("/tmp/heads.seen").value_or("");
    ASSERT_EQ(seen.size(), 2 * 256u);
    for (int w = 0; w < 2; ++w) {
        const std::string head = seen.substr(256 * w, 256);
        EXPECT_EQ(head.find("ECI"), std::string::npos) << head;
        EXPECT_EQ(head.rfind("KQLTV700R015B05$", 0), 0u) << head;
    }
    const std::string log = root.ReadFile("/var/runtime/log/update.log").value_or("");
    EXPECT_EQ(Count(log, "update check crc failed."), 0u);
    EXPECT_EQ(Count(log, "Count sha256 over!"), c.checks) << log;
    EXPECT_EQ(Count(log, "package decrypted in place by an earlier step: checking its plain bytes."),
              c.plainChecks);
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
                              c.corruptProgram ? at : 0));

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
