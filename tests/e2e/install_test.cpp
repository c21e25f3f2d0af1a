// Whole installing runs of the real updater in the device sandbox: the
// package carries this very updater as its updater sub-image, the first
// stage hands over to it, and the second stage writes the simulated NAND
// partitions (regular files that the updater's own flash tools see as MTD
// devices through the mtd_preload shim; nandwrite is the sandbox's
// stand-in). Every tool call is recorded.
#include <algorithm>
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
#include "install_run.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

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
         // The copy that the run checks and hands over, made before the check.
         "update path check bin: /mnt/usb/Program.bin, need: /tmp/Program.bin, Relocale: 1 ",
         "update relocate /mnt/usb/Program.bin -> /tmp/Program.bin",
         "after encode, szUpdatePara: all  -w", "update dir: /tmp ",
         "update path check bin: /tmp/Program.bin, need: /tmp/Program.bin, Relocale: 0 ",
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

// nandwrite reports success but one byte of the kernel lands inverted: the
// read-back fails the step, so the run neither writes the program nor
// counts as installed.
TEST(InstallRun, WriteThatLandsWrongFailsTheStep) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "all")));
    root.CorruptNext("nandwrite", 150000);

    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all"}, WithShim());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;

    std::string landed = im.kernel;
    landed[150000] = static_cast<char>(~landed[150000]);
    EXPECT_TRUE(Flash(root, "/dev/mtd4") == landed + Erased(kPartition - im.kernel.size()));
    EXPECT_TRUE(Flash(root, "/dev/mtd5") == std::string(kPartition, '\0'))
        << "program partition touched";
    ExpectConsoleLines(r.out, {"update uImage......", "Begin write flash, mtd:/dev/mtd4",
                               "Read back of /dev/mtd4 failed: differs from the image at offset "
                               "0x249f0",
                               "Update failed. System reboot soon..."});
    EXPECT_EQ(Count(r.out, "Write flash over."), 0u) << r.out;
    EXPECT_EQ(Count(r.out, "update all success!"), 0u) << r.out;
    EXPECT_EQ(root.CallsOf("nandwrite").size(), 1u);
    const std::string log = root.ReadFile("/var/runtime/log/update.log").value_or("");
    ExpectLogTexts(log, {"update uImage......",
                         "Read back of /dev/mtd4 failed: differs from the image at offset "
                         "0x249f0\n",
                         "Update failed. System reboot soon..."});
    EXPECT_FALSE(root.Exists("/var/runtime/log/update_record.log"));
}

// ---- code from a package runs only from a package that passed its checks ----

constexpr char kMarkerUpdater[] =
    "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > /tmp/relaunch.args\n"
    "touch /tmp/marker\nexit 0\n";

enum class Fault { None, SignatureOfAnother, WrongCrc, CutBeforeUpdater };

// The package of the case, at /mnt/usb/Program.bin.
void PlacePackage(const DeviceRoot& root, Fault fault) {
    Images im;
    im.updater = kMarkerUpdater;
    std::string bytes = testkit::ReadFile(BuildPackage(root, im, "good"));
    switch (fault) {
        case Fault::None:
            break;
        case Fault::SignatureOfAnother: {
            // Data and CRC of another package, this one's signature.
            Images other = im;
            other.program[100] ^= 0x5A;
            std::string changed = testkit::ReadFile(BuildPackage(root, other, "changed"));
            changed.replace(1536, 512, bytes.substr(1536, 512));
            bytes = changed;
            break;
        }
        case Fault::WrongCrc:
            bytes[bytes.size() - 40] ^= 0x01;
            break;
        case Fault::CutBeforeUpdater:
            // The updater is the last sub-image: cut into it.
            bytes.resize(bytes.size() - im.updater.size() / 2);
            break;
    }
    root.WriteFile("/mnt/usb/Program.bin", bytes);
}

struct UncheckedCase {
    const char* name;
    std::vector<std::string> words;  // after -local /mnt/usb
    bool key;
    Fault fault;
    bool reset;          // the run ends in the reboot sequence
    int status;          // exit status when it does not
    const char* console; // a line of the console
    const char* relaunchArgs;  // what the package's updater got; nullptr: never ran
};

void PrintTo(const UncheckedCase& c, std::ostream* os) { *os << c.name; }

const UncheckedCase kUncheckedCases[] = {
    {"FirstStageSignatureOfAnother", {"all"}, true, Fault::SignatureOfAnother, true, 0,
     "update check digital signature failed.", nullptr},
    {"FirstStageWrongCrc", {"all"}, false, Fault::WrongCrc, true, 0, "update check crc failed.",
     nullptr},
    {"DelegatedCheckSignatureOfAnother", {"all", "-check", "-newopt"}, true,
     Fault::SignatureOfAnother, false, 244, "update check digital signature failed.", nullptr},
    {"DelegatedTypoWrongCrc", {"programm", "-check"}, false, Fault::WrongCrc, false, 247,
     "update check crc failed.", nullptr},
    // Forced and without a key nothing else stops it: the cut updater must.
    {"DelegatedCutPackage", {"all", "-force", "-newopt"}, false, Fault::CutBeforeUpdater, false,
     255, "RelocateUpdate failed.", nullptr},
    // A good package: the check-only request stays check-only.
    {"DelegatedCheckStaysCheck", {"all", "-check", "-newopt"}, true, Fault::None, false, 0,
     "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/usb/' "
     "'-check' '-newopt' -loop)",
     "[/tmp/busybox][update][-local][/mnt/usb/][-check][-newopt][-loop]"},
    {"DelegatedTypoStaysCheck", {"programm", "-check"}, true, Fault::None, false, 0,
     "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/usb/' "
     "'-check' 'programm' -loop)",
     "[/tmp/busybox][update][-local][/mnt/usb/][-check][programm][-loop]"},
};

class UncheckedCode : public ::testing::TestWithParam<UncheckedCase> {};

TEST_P(UncheckedCode, PackageUpdaterRunsOnlyFromACheckedPackage) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const UncheckedCase& c = GetParam();
    DeviceRoot root;
    PrepareNandDevice(root, c.key);
    PlacePackage(root, c.fault);
    std::vector<std::string> argv = {"/usr/sbin/update", "-local", "/mnt/usb"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    RunResult r = root.Run(argv, WithShim());
    EXPECT_EQ(r.reset, c.reset) << r.outcome << "\n" << r.out << r.err;
    if (!c.reset) {
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    ExpectConsoleLines(r.out, {c.console});
    if (c.relaunchArgs != nullptr) {
        EXPECT_EQ(root.ReadFile("/tmp/relaunch.args").value_or(""), c.relaunchArgs);
    } else {
        EXPECT_FALSE(root.Exists("/tmp/marker"));
        EXPECT_FALSE(root.Exists("/tmp/relaunch.args"));
        EXPECT_FALSE(root.Exists("/tmp/busybox"));
    }
    // Nothing is written in any of them.
    EXPECT_TRUE(root.CallsOf("nandwrite").empty());
    EXPECT_TRUE(root.CallsOf("mtd_erase").empty());
    EXPECT_EQ(Flash(root, "/dev/mtd5"), std::string(kPartition, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Cases, UncheckedCode, ::testing::ValuesIn(kUncheckedCases),
                         testkit::CaseName());

}  // namespace
