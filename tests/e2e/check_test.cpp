// Check-only runs of the real updater in the device sandbox, one row per
// case: how the package arrives (local directory, TFTP or FTP from a real
// server on the sandbox's loopback), what the package and the device hold,
// and what the run must leave behind: exit status, console and log lines,
// files, and neither an installation nor a reboot.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;
using namespace e2e;

constexpr char kFtpUser[] = "ops";
// Characters the shell would act on: the password must reach the server as
// typed and never show in the log or on the console.
constexpr char kFtpPassword[] = "s3 cr'et\"$HOME;`id`*";

enum class Source {
    Local,        // -local /mnt/usb
    Tftp,         // -tftp 127.0.0.1, tftpd-hpa serving the package
    TftpThirdTry, // the server has the package only from the third request on
    Unreachable,  // -tftp to an address without a route
    Ftp,          // -ftp 127.0.0.1 with user and password
};

enum class Damage {
    None,
    DataByte,       // one byte of the data area changed after signing
    TableReserved,  // the reserved word of the first table entry changed
};

struct CheckCase {
    const char* name;
    Source source;
    // The component words (and options) between the transfer and "-check".
    std::vector<std::string> words = {"all"};
    PackageSpec package;
    Damage damage;
    DeviceSpec device;
    int status;
    std::vector<std::string> console;
    std::vector<std::string> log;
    const char* stdinText = "";
};

const char* const kStartLocal =
    "Start update process: /usr/sbin/update -local /mnt/usb all -check ";
const char* const kStartTftp =
    "Start update process: /usr/sbin/update -tftp 127.0.0.1 all -check ";
const char* const kTftpCmd =
    "loading cmd: mkdir -p '/tmp';tftp -g -r 'Program.bin' -l '/tmp/Program.bin' '127.0.0.1' "
    "-b 8192 2>>/var/log/update.log\n";

const CheckCase kCases[] = {
    {.name = "LocalGood",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {kStartLocal, "Begin to start watch!", "cp lib and tools.", "sub image count 9"},
     .log = {"UPDATE_LoadUpdate\n",
             "open file:/mnt/usb/Program.bin\n", "Board Compatible\n", "Read head crc: "}},
    {.name = "LocalSignedGood",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {.pubKey = true},
     .status = 0,
     .console = {kStartLocal, "Begin to start watch!", "sub image count 9"},
     .log = {"open file:/mnt/usb/Program.bin\n", "Read head crc: ", "Count sha256 over!\n"}},
    {.name = "LocalCorruptData",
     .source = Source::Local,
     .package = {},
     .damage = Damage::DataByte,
     .device = {},
     .status = 247,
     .console = {"update check crc failed.", "err:-9!", "load or update failed!err:-9"},
     .log = {"Read head crc: ", "update check crc failed.\n", "err:-9!\n"}},
    {.name = "LocalTamperedSigned",
     .source = Source::Local,
     .package = {},
     .damage = Damage::TableReserved,
     .device = {.pubKey = true},
     .status = 244,
     .console = {"update check digital signature failed.", "err:-12!",
                 "load or update failed!err:-12"},
     .log = {"Read head crc: ", "update check digital signature failed.\n", "err:-12!\n"}},
    // Without the key the same package passes: only the CRC is checked.
    {.name = "LocalTamperedNoKey",
     .source = Source::Local,
     .package = {},
     .damage = Damage::TableReserved,
     .device = {},
     .status = 0,
     .console = {kStartLocal, "Begin to start watch!"},
     .log = {"Read head crc: "}},
    {.name = "LocalBoardNotListed",
     .source = Source::Local,
     .package = {.compat = "Y7-OTHER"},
     .damage = Damage::None,
     .device = {},
     .status = 248,
     .console = {"Board type is not compatible.", "check update valid failed.", "err:-8!",
                 "load or update failed!err:-8"},
     .log = {"Get compatible board type: Y7-OTHER, pszBoardType: X5-BOARD-A\n",
             "Board type is not compatible.\n"}},
    {.name = "LocalNotNewer",
     .source = Source::Local,
     .package = {.pub = kInstalledPub},
     .damage = Damage::None,
     .device = {},
     .status = 249,
     .console = {"Local version bigger than or equal as update version, not need update!",
                 "check update valid failed.", "err:-7!", "load or update failed!err:-7"},
     .log = {"Board Compatible\n", "not need update!\n"}},
    {.name = "LocalForbiddenPair",
     .source = Source::Local,
     .package = {.inner = "PQLTV900R012B01"},
     .damage = Damage::None,
     .device = {.installedInner = "PQLTV900R012B70"},
     .status = 243,
     .console = {"Local version is PQLTV900R012B70, but New version is PQLTV900R012B01",
                 "check update valid failed.", "err:-13!", "load or update failed!err:-13"},
     .log = {"Board Compatible\n", "Local version is PQLTV900R012B70"}},
    {.name = "LocalNoLoaderInLib",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 251,
     .console = {"cp lib and tools.", "err:-5!", "load or update failed!err:-5"},
     .log = {"cp lib and tools.\n", "Falied to read LD lib source\n"}},
    // The configuration component needs no tools in RAM.
    {.name = "LocalConfigNothingToDo",
     .source = Source::Local,
     .words = {"config"},
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -local /mnt/usb config -check ",
                 "Nothing to do.", "sub image count 9"},
     .log = {"Nothing to do.\n", "Read head crc: "}},
    // A boot loader second stage asks first; a refusal ends the run.
    {.name = "LocalBootLoaderRefused",
     .source = Source::Local,
     .words = {"u-boot", "-loop"},
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 255,
     .console = {"Nothing to do.", "sub image count 9", "user quit updating u-boot.bin!",
                 "err:-1!", "load or update failed!err:-1"},
     .log = {"Nothing to do.\n", "warning: it will be a risk to update u-boot!",
             "user quit updating u-boot.bin!\n"},
     .stdinText = "n\r"},
    {.name = "TftpGood",
     .source = Source::Tftp,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {kStartTftp, "Begin to start watch!", "cp lib and tools.",
                 "loading Program.bin....", "done!", "sub image count 9"},
     .log = {kTftpCmd, "done!\n", "open file:/tmp/Program.bin\n", "Read head crc: "}},
    {.name = "TftpSignedCorrupt",
     .source = Source::Tftp,
     .package = {},
     .damage = Damage::DataByte,
     .device = {.pubKey = true},
     .status = 247,
     .console = {"loading Program.bin....", "done!", "update check crc failed.", "err:-9!"},
     .log = {kTftpCmd, "update check crc failed.\n"}},
    {.name = "TftpAnswersOnThirdTry",
     .source = Source::TftpThirdTry,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {"loading Program.bin....", "done!", "sub image count 9"},
     .log = {kTftpCmd, "File not found", "File not found", "done!\n",
             "open file:/tmp/Program.bin\n"}},
    {.name = "TftpUnreachable",
     .source = Source::Unreachable,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 255,
     .console = {"loading Program.bin....", "load bin file failed! please try again!",
                 "Get remote bin file failed.", "Failed to get Image head.", "err:-1!",
                 "load or update failed!err:-1"},
     .log = {"loading cmd: mkdir -p '/tmp';tftp -g -r 'Program.bin' -l '/tmp/Program.bin' "
             "'10.9.9.9' -b 8192 2>>/var/log/update.log\n",
             "load bin file failed! please try again!\n"}},
    {.name = "FtpGood",
     .source = Source::Ftp,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -ftp 127.0.0.1 all -u ops -p ****** "
                 "-check ",
                 "loading Program.bin....", "done!", "sub image count 9"},
     .log = {"password:******\n",
             "loading cmd: mkdir -p '/tmp';ftpget -u 'ops' -p ****** '127.0.0.1' "
             "'/tmp/Program.bin' 'Program.bin' 2>>/var/log/update.log\n",
             "done!\n", "open file:/tmp/Program.bin\n", "Read head crc: "}},
};

// Test names in CTest show the case name, not the bytes of the row.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckOnlyRun : public ::testing::TestWithParam<CheckCase> {};

// Changes one byte of a built package.
void ApplyDamage(const std::string& package, Damage damage) {
    if (damage == Damage::None) {
        return;
    }
    std::fstream f(package, std::ios::in | std::ios::out | std::ios::binary);
    // Data area from 4096; the reserved word of entry 0 at 2052 + 140.
    f.seekp(damage == Damage::DataByte ? 4096 + 100 : 2052 + 140);
    f.put('\x5a');
}

TEST_P(CheckOnlyRun, VerifiesWithoutInstallingOrRebooting) {
    const CheckCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, c.device);
    const std::string package = MakePackage(root, c.package);
    ApplyDamage(package, c.damage);
    const std::string srv = root.Dir() + "/srv";
    fs::create_directories(srv);

    std::vector<std::string> argv = {"/usr/sbin/update"};
    RunOptions options;
    const bool network = c.source != Source::Local;
    switch (c.source) {
    case Source::Local:
        root.WriteFile("/mnt/usb/Program.bin", ReadHostFile(package));
        argv.insert(argv.end(), {"-local", "/mnt/usb"});
        break;
    case Source::Tftp:
        fs::copy_file(package, srv + "/Program.bin");
        options.devsimArgs = TftpServer(srv);
        argv.insert(argv.end(), {"-tftp", "127.0.0.1"});
        break;
    case Source::TftpThirdTry: {
        // The package appears once two requests have been refused, between
        // the second and the third attempt.
        const std::string log = root.HostPath("/var/log/update.log");
        const std::string script =
            "while n=$(grep -c 'File not found' " + Quote(log) + " 2>/dev/null); " +
            "[ \"${n:-0}\" -lt 2 ]; do sleep 0.05; done; cp " + Quote(package) + " " +
            Quote(srv + "/.part") + " && mv " + Quote(srv + "/.part") + " " +
            Quote(srv + "/Program.bin");
        options.devsimArgs = TftpServer(srv);
        options.devsimArgs.insert(options.devsimArgs.end(), {"--host", script});
        argv.insert(argv.end(), {"-tftp", "127.0.0.1"});
        break;
    }
    case Source::Unreachable:
        argv.insert(argv.end(), {"-tftp", "10.9.9.9"});
        break;
    case Source::Ftp: {
        fs::copy_file(package, srv + "/Program.bin");
        const std::string ftpd = "exec /usr/bin/python3 " + Quote(E2E_FTP_SERVER) + " " +
                                 Quote(srv) + " " + Quote(kFtpUser) + " " + Quote(kFtpPassword);
        options.devsimArgs = {"--host", ftpd, "--wait-port", "tcp:21"};
        argv.insert(argv.end(), {"-ftp", "127.0.0.1"});
        break;
    }
    }
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    if (c.source == Source::Ftp) {
        argv.insert(argv.end(), {"-u", kFtpUser, "-p", kFtpPassword});
    }
    argv.push_back("-check");
    if (network) {
        options.devsimArgs.insert(options.devsimArgs.begin(), "--net");
    }
    options.stdinText = c.stdinText;
    options.timeoutSec = 120;

    RunResult r = root.Run(argv, options);
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ExpectConsoleLines(r.out, c.console);
    ExpectLogTexts(log, c.log);

    // A check-only run keeps the device up: no reboot sequence, no reset
    // byte, no copy of the log for after the reboot.
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.initSignals.empty());
    EXPECT_NE(root.ReadProc("rmc/test").value_or(""), "r");
    EXPECT_FALSE(root.Exists("/var/runtime/log/update.log"));
    EXPECT_EQ(r.out.find("System reboot"), std::string::npos) << r.out;

    // Nothing installed.
    for (const char* tool : {"nandwrite", "nandwrite_mboot", "ubiupdatevol", "mmcwrite",
                             "flash_tool", "loadtools"}) {
        EXPECT_TRUE(root.CallsOf(tool).empty()) << tool;
    }
    EXPECT_FALSE(root.Exists("/tmp/busybox"));

    // Services are stopped only for a transfer over the network.
    auto mt = root.CallsOf("mt");
    auto pgCtl = root.CallsOf("pg_ctl");
    if (network) {
        ASSERT_EQ(mt.size(), 1u);
        EXPECT_EQ(mt[0].Args(), (std::vector<std::string>{"boardagent", "set", "smart", "stop"}));
        ASSERT_EQ(pgCtl.size(), 1u);
        EXPECT_EQ(pgCtl[0].Args(),
                  (std::vector<std::string>{"stop", "-D", "/var/fs_disk/database", "-m", "fast"}));
    } else {
        EXPECT_TRUE(mt.empty());
        EXPECT_TRUE(pgCtl.empty());
    }

    // The temporary package: kept after a good check, removed after a failed
    // one together with the rate file; a local package is never touched.
    const bool fetched = c.source == Source::Tftp || c.source == Source::TftpThirdTry ||
                         c.source == Source::Ftp;
    if (c.status == 0 && fetched) {
        EXPECT_EQ(root.ReadFile("/tmp/Program.bin").value_or(""), ReadHostFile(package));
    } else {
        EXPECT_FALSE(root.Exists("/tmp/Program.bin"));
    }
    if (c.source == Source::Local) {
        EXPECT_EQ(root.ReadFile("/mnt/usb/Program.bin").value_or(""), ReadHostFile(package));
    }
    EXPECT_FALSE(root.Exists("/tmp/update_rate.log"));
    EXPECT_FALSE(root.Exists("/tmp/psResult"));

    if (c.source == Source::TftpThirdTry) {
        // Two refused attempts, then the one that worked.
        EXPECT_EQ(Count(log, "File not found"), 2u) << log;
    }
    if (c.source == Source::Unreachable) {
        EXPECT_EQ(Count(log, "Network is unreachable"), 3u) << log;
    }
    if (c.source == Source::Ftp) {
        EXPECT_EQ(log.find(kFtpPassword), std::string::npos) << log;
        EXPECT_EQ(r.out.find(kFtpPassword), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kFtpPassword), std::string::npos) << r.err;
        EXPECT_EQ(log.find("s3 cr"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckOnlyRun, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
