// Direct load mode end to end: the real executable in a device root loads a
// raw image by TFTP (tftpd-hpa) or FTP from the sandbox's loopback, or from a
// directory in place, and writes it to its simulated partition; the bytes
// there, the stand-ins' records, the log, the rate file and the reboot
// afterwards are checked.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_run.h"
#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

constexpr size_t kPartSize = 256 * 1024;

enum class Server { None, Tftp, Ftp };

struct DirectRunCase {
    const char* name;
    std::vector<std::string> words;  // after the program name
    Server server;
    // The server serves the image under this name; nullptr: nothing.
    const char* served;
    // Files of the device before the run (the image where it is needed).
    std::vector<std::string> imageAt;
    int status;
    std::vector<std::string> console;
    std::vector<std::string> log;
    // The stand-ins' records, in order.
    std::vector<std::vector<std::string>> calls;
    // The partitions the image (or nothing, when erased) lands on.
    std::map<std::string, bool> written;
    // The update rate file at the end; nullopt: removed.
    std::optional<std::string> rate;
    // What process 1 received before the reset.
    std::vector<std::string> initSignals = {"SIGTERM", "SIGTERM", "SIGTERM"};
    // Bytes of the image.
    size_t imageSize = 100000;
};
void PrintTo(const DirectRunCase& c, std::ostream* os) { *os << c.name; }

std::string Image(size_t size = 100000) { return testkit::RandomBytes(size, 13); }

// One byte more than the kernel partition of the board's chip layout.
constexpr size_t kOverKernel = 0xA00000 + 1;

std::vector<DirectRunCase> Cases() {
    const std::string size = std::to_string(Image().size());
    const std::vector<std::string> eraseKernel = {"flash_eraseall", "/bin/busybox",
                                                  "flash_eraseall", "/dev/mtd4"};
    return {
        {.name = "TftpKernel",
         .words = {"-tftp", "127.0.0.1", "uImage", "-d"},
         .server = Server::Tftp,
         .served = "uImage",
         .imageAt = {},
         .status = 120,
         .console = {"Begin write flash, mtd:/dev/mtd4", "Write flash over."},
         .log = {"loadinging....\n",
                 "loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n",
                 "loading done!\n", "Write flash over.\n", "Update success. System reboot now..."},
         .calls = {eraseKernel,
                   {"nandwrite", "/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", size,
                    "-m", "/tmp/uImage"}},
         .written = {{"/dev/mtd4", true}},
         .rate = "40"},
        {.name = "FtpKernel",
         .words = {"-ftp", "127.0.0.1", "uImage", "-d", "-u", kFtpUser, "-p", kFtpPassword},
         .server = Server::Ftp,
         .served = "uImage",
         .imageAt = {},
         .status = 120,
         .console = {"Begin write flash, mtd:/dev/mtd4", "Write flash over."},
         .log = {"loadinging....\n",
                 "loading cmd: ftpget -u 'ops' -p ****** '127.0.0.1' '/tmp/uImage' 'uImage'\n",
                 "loading done!\n", "Write flash over.\n"},
         .calls = {eraseKernel,
                   {"nandwrite", "/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", size,
                    "-m", "/tmp/uImage"}},
         .written = {{"/dev/mtd4", true}},
         .rate = "40"},
        {.name = "LocalInPlace",
         .words = {"-local", "/mnt/usb", "-d", "uImage"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {"/mnt/usb/uImage"},
         .status = 120,
         .console = {"Begin write flash, mtd:/dev/mtd4", "Write flash over."},
         .log = {"Begin write flash, mtd:/dev/mtd4\n", "Write flash over.\n"},
         .calls = {eraseKernel,
                   {"nandwrite", "/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", size,
                    "-m", "/mnt/usb/uImage"}},
         .written = {{"/dev/mtd4", true}},
         .rate = "40"},
        // The configuration bit: no transfer, /tmp's program image is written.
        {.name = "ProgramWithConfigFetchesNothing",
         .words = {"-tftp", "127.0.0.1", "program", "config", "-d"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {"/tmp/program.img"},
         .status = 120,
         .console = {"Begin write flash, mtd:/dev/mtd5", "Write flash over."},
         .log = {"Begin write flash, mtd:/dev/mtd5\n", "Write flash over.\n"},
         .calls = {{"flash_eraseall", "/bin/busybox", "flash_eraseall", "/dev/mtd5"},
                   {"nandwrite", "/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", size,
                    "-m", "/tmp/program.img"}},
         .written = {{"/dev/mtd5", true}},
         .rate = "40"},
        {.name = "ConfigWithoutImage",
         .words = {"-tftp", "127.0.0.1", "config", "-d"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {},
         .status = 120,
         .console = {"Begin write flash, mtd:/dev/mtd3", "Write flash over."},
         .log = {"Begin write flash, mtd:/dev/mtd3\n", "Write flash over.\n"},
         .calls = {{"flash_eraseall", "/bin/busybox", "flash_eraseall", "/dev/mtd3"}},
         .written = {{"/dev/mtd3", false}},
         .rate = "40"},
        {.name = "ThreeFailedTransfers",
         .words = {"-tftp", "127.0.0.1", "uImage", "-d"},
         .server = Server::Tftp,
         .served = nullptr,
         .imageAt = {},
         .status = 120,
         .console = {"load image file failed! please try again!", "load or update failed!"},
         .log = {"loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n",
                 "load image file failed! please try again!\n", "load or update failed!\n"},
         .calls = {},
         .written = {},
         .rate = std::nullopt,
         // The reboot command of a failed load: busybox's reboot signals
         // process 1 once, then the reset byte.
         .initSignals = {"SIGTERM"}},
        // An image that cannot be written whole leaves every partition as
        // it was: nothing is erased before the run fails.
        {.name = "LocalWithoutImage",
         .words = {"-local", "/mnt/usb", "-d", "uImage"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {},
         .status = 120,
         .console = {"image file /mnt/usb/uImage not found, nothing written!",
                     "load or update failed!"},
         .log = {"image file /mnt/usb/uImage not found, nothing written!\n",
                 "load or update failed!\n"},
         .calls = {},
         .written = {},
         .rate = std::nullopt,
         .initSignals = {"SIGTERM"}},
        {.name = "ProgramWithConfigWithoutImage",
         .words = {"-tftp", "127.0.0.1", "program", "config", "-d"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {},
         .status = 120,
         .console = {"image file /tmp/program.img not found, nothing written!",
                     "load or update failed!"},
         .log = {"image file /tmp/program.img not found, nothing written!\n",
                 "load or update failed!\n"},
         .calls = {},
         .written = {},
         .rate = std::nullopt,
         .initSignals = {"SIGTERM"}},
        {.name = "KernelLargerThanItsPartition",
         .words = {"-local", "/mnt/usb", "-d", "uImage"},
         .server = Server::None,
         .served = nullptr,
         .imageAt = {"/mnt/usb/uImage"},
         .status = 120,
         .console = {"image file /mnt/usb/uImage (10485761 bytes) is larger than its partition "
                     "(10485760 bytes), nothing written!",
                     "load or update failed!"},
         .log = {"image file /mnt/usb/uImage (10485761 bytes) is larger than its partition "
                 "(10485760 bytes), nothing written!\n",
                 "load or update failed!\n"},
         .calls = {},
         .written = {},
         .rate = std::nullopt,
         .initSignals = {"SIGTERM"},
         .imageSize = kOverKernel},
    };
}

class DirectLoadRun : public ::testing::TestWithParam<DirectRunCase> {};

TEST_P(DirectLoadRun, WritesTheImageToItsPartition) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const DirectRunCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {});
    for (const char* dev : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
        root.MakeFlash(dev, kPartSize, 0x00);
    }
    const std::string image = Image(c.imageSize);
    for (const std::string& at : c.imageAt) {
        root.WriteFile(at, image);
    }
    const std::string srv = root.Dir() + "/srv";
    fs::create_directories(srv);
    if (c.served != nullptr) {
        testkit::WriteFile(srv + "/" + c.served, image);
    }
    RunOptions options;
    options.timeoutSec = 120;
    if (c.server == Server::Tftp) {
        options.devsimArgs = TftpServer(srv);
    } else if (c.server == Server::Ftp) {
        options.devsimArgs = {"--host",
                              "exec /usr/bin/python3 " + ShellQuote(E2E_FTP_SERVER) + " " +
                                  ShellQuote(srv) + " " + ShellQuote(kFtpUser) + " " +
                                  ShellQuote(kFtpPassword),
                              "--wait-port", "tcp:21"};
    }
    options.devsimArgs.insert(options.devsimArgs.begin(), "--net");
    std::vector<std::string> argv = {"/usr/sbin/update"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    RunResult r = root.Run(argv, options);
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.reset);
    // The reset byte ends the run: written by the reboot sequence after a
    // success, by the reboot command's last resort after a failure.
    EXPECT_EQ(root.ReadProc("rmc/test").value_or("").substr(0, 1), "r");
    EXPECT_EQ(r.initSignals, c.initSignals);
    ExpectConsoleLines(r.out, c.console);
    ExpectLogTexts(log, c.log);

    std::vector<std::vector<std::string>> calls;
    for (const devroot::ToolCall& call : root.Calls()) {
        if (call.tool != "mt" && call.tool != "pg_ctl") {
            std::vector<std::string> words = {call.tool};
            words.insert(words.end(), call.argv.begin(), call.argv.end());
            calls.push_back(words);
        }
    }
    EXPECT_EQ(calls, c.calls);
    // Services are stopped in every run that reaches the image.
    EXPECT_EQ(root.CallsOf("mt").size(), 1u);

    for (const char* dev : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
        std::string want(kPartSize, '\0');
        if (auto it = c.written.find(dev); it != c.written.end()) {
            want.assign(kPartSize, '\xff');
            if (it->second) {
                want.replace(0, image.size(), image);
            }
        }
        EXPECT_TRUE(root.ReadFile(dev) == want) << dev;
    }
    EXPECT_EQ(root.ReadFile("/tmp/update_rate.log"), c.rate);
    // A fetched image stays in /tmp.
    if (c.served != nullptr) {
        EXPECT_TRUE(root.ReadFile("/tmp/uImage") == image);
    }
    if (c.server == Server::Ftp) {
        EXPECT_EQ(log.find("s3 cr"), std::string::npos) << log;
        EXPECT_EQ(r.out.find("s3 cr"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, DirectLoadRun, ::testing::ValuesIn(Cases()),
                         testkit::CaseName());

}  // namespace
}  // namespace e2e
