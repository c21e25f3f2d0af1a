// Delegated runs of the real updater in the device sandbox: a command line
// with words this updater does not know fetches the package, extracts the
// updater it carries to /tmp/busybox and relaunches it with those words.
// The packages here carry a small script as their updater that records
// exactly what it was started with.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/files.h"
#include "testkit/case_name.h"

namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;
using namespace e2e;

std::string RecordingUpdater(int exitCode) {
    return "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > /tmp/relaunch.args\n"
           "exit " + std::to_string(exitCode) + "\n";
}

struct DelegateCase {
    const char* name;
    bool tftp;                      // fetched by TFTP instead of -local /mnt/usb
    std::vector<std::string> words; // after the transfer words
    std::string updater;            // empty: the package carries none
    int status;
    const char* relaunchArgs;       // what the updater recorded; null: not started
    std::vector<std::string> console;
    const char* rateFile;           // /tmp/update_rate.log afterwards; null: absent
};

void PrintTo(const DelegateCase& c, std::ostream* os) { *os << c.name; }

const DelegateCase kCases[] = {
    {.name = "UnknownWordRelaunches",
     .tftp = false,
     .words = {"program", "-f", "-newopt"},
     .updater = RecordingUpdater(0),
     .status = 0,
     .relaunchArgs = "[/tmp/busybox][update][-local][/mnt/usb/][program][-f][-newopt][-loop]",
     .console = {"sub image count 9",
                 "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local "
                 "'/mnt/usb/' 'program' '-f' '-newopt' -loop)"},
     .rateFile = nullptr},
    // Words reach the relaunched updater unchanged; the shell acts on none.
    {.name = "ShellCharactersStayWords",
     .tftp = false,
     .words = {"-x;touch /tmp/pwned", "$(touch /tmp/pwned2)", "-w"},
     .updater = RecordingUpdater(0),
     .status = 0,
     .relaunchArgs = "[/tmp/busybox][update][-local][/mnt/usb/][-w][-x;touch][/tmp/pwned]"
                     "[$(touch][/tmp/pwned2)][-loop]",
     .console = {"sub image count 9"},
     .rateFile = nullptr},
    {.name = "UpdaterFailureIsTheResult",
     .tftp = false,
     .words = {"uImage", "-newopt"},
     .updater = RecordingUpdater(3),
     .status = 3,
     .relaunchArgs = "[/tmp/busybox][update][-local][/mnt/usb/][uImage][-newopt][-loop]",
     .console = {"Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local "
                 "'/mnt/usb/' 'uImage' '-newopt' -loop) failed"},
     .rateFile = nullptr},
    {.name = "NoUpdaterInPackage",
     .tftp = false,
     .words = {"all", "-newopt"},
     .updater = "",
     .status = 255,
     .relaunchArgs = nullptr,
     .console = {"sub image count 5", "RelocateUpdate failed."},
     .rateFile = "101"},
    // "all" on this board (no activex) is not the exact set 0x0A3 and so
    // hands on no component word.
    {.name = "FetchedByTftp",
     .tftp = true,
     .words = {"all", "-newopt"},
     .updater = RecordingUpdater(0),
     .status = 0,
     .relaunchArgs = "[/tmp/busybox][update][-local][/tmp/][-newopt][-loop]",
     .console = {"loading Program.bin....", "done!", "sub image count 9",
                 "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local "
                 "'/tmp/' '-newopt' -loop)"},
     .rateFile = nullptr},
};

class DelegatedRun : public ::testing::TestWithParam<DelegateCase> {};

TEST_P(DelegatedRun, RelaunchesThePackagesUpdater) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const DelegateCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {});
    PackageSpec spec;
    spec.updater = c.updater;
    const std::string package = MakePackage(root, spec);

    std::vector<std::string> argv = {"/usr/sbin/update"};
    RunOptions options;
    if (c.tftp) {
        const std::string srv = root.Dir() + "/srv";
        fs::create_directories(srv);
        fs::copy_file(package, srv + "/Program.bin");
        options.devsimArgs = TftpServer(srv);
        options.devsimArgs.insert(options.devsimArgs.begin(), "--net");
        argv.insert(argv.end(), {"-tftp", "127.0.0.1"});
    } else {
        root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(package));
        argv.insert(argv.end(), {"-local", "/mnt/usb"});
    }
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    RunResult r = root.Run(argv, options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ExpectConsoleLines(r.out, c.console);

    if (c.relaunchArgs != nullptr) {
        EXPECT_EQ(root.ReadFile("/tmp/relaunch.args").value_or(""), c.relaunchArgs);
        EXPECT_EQ(root.ReadFile("/tmp/busybox").value_or(""), c.updater);
    } else {
        EXPECT_FALSE(root.Exists("/tmp/relaunch.args"));
        EXPECT_FALSE(root.Exists("/tmp/busybox"));
    }
    EXPECT_FALSE(root.Exists("/tmp/pwned"));
    EXPECT_FALSE(root.Exists("/tmp/pwned2"));
    if (c.rateFile != nullptr) {
        EXPECT_EQ(root.ReadFile("/tmp/update_rate.log").value_or("(absent)"), c.rateFile);
    } else {
        EXPECT_FALSE(root.Exists("/tmp/update_rate.log"));
    }
    // The delegated run comes before the log is opened (only a transfer
    // command's redirection may create the file) and never reboots.
    EXPECT_EQ(root.ReadFile("/var/log/update.log").value_or("").find("[update.c"),
              std::string::npos);
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.initSignals.empty());
    // Nothing of this updater's own run: no services stopped.
    EXPECT_TRUE(root.CallsOf("mt").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegatedRun, ::testing::ValuesIn(kCases),
                         testkit::CaseName());

TEST(DisplayRun, VersionShowsTheInstalledRecord) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareDevice(root, {});
    root.WriteProc("uboot_rev", "U2016.05\n");
    RunResult r = root.Run({"/usr/sbin/update", "-version"});
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectConsoleLines(r.out, {"Current version: B0131P02", "Inerversion: KQLTV700R015B02",
                               "Board type: X5-BOARD-A"});
    EXPECT_FALSE(root.Exists("/var/log/update.log"));
}

}  // namespace
