// Check-only runs of the real updater in the device sandbox; the rows are in
// check_local_cases.cpp and check_network_cases.cpp. Each row gives how the
// package arrives (local directory, TFTP or FTP from a real server on the
// sandbox's loopback) and what the package and the device hold; the run must
// leave the exit status, console and log lines and files the row expects,
// and neither an installation nor a reboot.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_run.h"
#include "devroot.h"
#include "e2e_support.h"
#include "testkit/files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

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

}  // namespace

TEST_P(CheckOnlyRun, VerifiesWithoutInstallingOrRebooting) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const CheckCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, c.device);
    const std::string package = MakePackage(root, c.package);
    ApplyDamage(package, c.damage);
    // Boot environment blocks, which a check-only run never writes.
    const std::string env = std::string(4, '\x11') + "bootdelay=1" + std::string(0x80000 - 15, '\0');
    const std::string bakEnv = std::string(4, '\x22') + "bootdelay=2" + std::string(0x80000 - 15, '\0');
    root.WriteFile("/dev/mtd2", env);
    root.WriteFile("/dev/mtd7", bakEnv);
    const std::string srv = root.Dir() + "/srv";
    fs::create_directories(srv);

    std::vector<std::string> argv = {"/usr/sbin/update"};
    RunOptions options;
    const bool network = c.source != Source::Local && c.source != Source::LocalTmp;
    switch (c.source) {
    case Source::Local:
        root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(package));
        argv.insert(argv.end(), {"-local", "/mnt/usb"});
        break;
    case Source::LocalTmp:
        root.WriteFile("/tmp/Program.bin", testkit::ReadFile(package));
        argv.insert(argv.end(), {"-local", "/tmp"});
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
            "while n=$(grep -c 'File not found' " + ShellQuote(log) + " 2>/dev/null); " +
            "[ \"${n:-0}\" -lt 2 ]; do sleep 0.05; done; cp " + ShellQuote(package) + " " +
            ShellQuote(srv + "/.part") + " && mv " + ShellQuote(srv + "/.part") + " " +
            ShellQuote(srv + "/Program.bin");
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
        const std::string ftpd = "exec /usr/bin/python3 " + ShellQuote(E2E_FTP_SERVER) + " " +
                                 ShellQuote(srv) + " " + ShellQuote(kFtpUser) + " " + ShellQuote(kFtpPassword);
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
    EXPECT_TRUE(root.ReadFile("/dev/mtd2") == env);
    EXPECT_TRUE(root.ReadFile("/dev/mtd7") == bakEnv);
    EXPECT_EQ(log.find("success to update envcrc"), std::string::npos) << log;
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
    if (c.source == Source::LocalTmp || (c.status == 0 && fetched)) {
        EXPECT_EQ(root.ReadFile("/tmp/Program.bin").value_or(""), testkit::ReadFile(package));
    } else {
        EXPECT_FALSE(root.Exists("/tmp/Program.bin"));
    }
    if (c.source == Source::Local) {
        EXPECT_EQ(root.ReadFile("/mnt/usb/Program.bin").value_or(""), testkit::ReadFile(package));
    }
    EXPECT_FALSE(root.Exists("/tmp/update_rate.log"));
    if (!devroot::UpdaterIsEmulated()) {
        // Under emulation pidof finds no updater and the count fails before
        // its clean-up, as on a device whose pidof finds nothing.
        EXPECT_FALSE(root.Exists("/tmp/psResult"));
    }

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

}  // namespace e2e
