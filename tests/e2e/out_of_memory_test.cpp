// Running out of memory: a std::bad_alloc in the worker or in the main
// thread ends the run with -2 (exit status 254) through the path of any
// failed run, which reports it and reboots the device unless the run only
// checks. The program under test is the updater with an operator new that
// fails on demand (failing_new_main.cpp).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace e2e {
namespace {

using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

struct OutOfMemoryCase {
    const char* name;
    const char* failingNew;  // where allocations fail (FAILING_NEW)
    std::vector<std::string> words;
    bool reboots;
    std::vector<std::string> console;
};
void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

const OutOfMemoryCase kCases[] = {
    {"WorkerCheckOnly", "worker", {"all", "-check"}, false,
     {"err:-2!", "load or update failed!err:-2"}},
    {"WorkerRun", "worker", {"all"}, true, {"err:-2!", "Update failed. System reboot soon..."}},
    {"MainThreadCheckOnly", "main-log", {"all", "-check"}, false,
     {"load or update failed!err:-2"}},
    {"MainThreadRun", "main-log", {"all"}, true, {"Update failed. System reboot soon..."}},
};

class OutOfMemory : public testing::TestWithParam<OutOfMemoryCase> {};

TEST_P(OutOfMemory, EndsTheRunWithMinusTwo) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const OutOfMemoryCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, DeviceSpec{});
    root.InstallExecutable(E2E_FAILING_NEW);
    const std::string package = testkit::ReadFile(MakePackage(root, PackageSpec{}));
    root.WriteFile("/mnt/usb/Program.bin", package);

    std::vector<std::string> argv = {"/usr/sbin/update", "-local", "/mnt/usb"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunOptions options;
    options.devsimArgs = {"--env", std::string("FAILING_NEW=") + c.failingNew};
    options.timeoutSec = 120;
    RunResult r = root.Run(argv, options);
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    ExpectConsoleLines(r.out, c.console);
    std::vector<std::string> logged;
    for (const std::string& line : c.console) {
        logged.push_back("]" + line + "\n");
    }
    ExpectLogTexts(log, logged);
    if (c.reboots) {
        EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;
        EXPECT_EQ(r.initSignals, (std::vector<std::string>{"SIGTERM", "SIGTERM", "SIGTERM"}));
        EXPECT_EQ(root.ReadFile("/var/runtime/log/update.log").value_or(""), log);
    } else {
        EXPECT_EQ(r.status, 254) << r.outcome << "\n" << r.out << r.err;
        EXPECT_FALSE(r.reset);
        EXPECT_TRUE(r.initSignals.empty());
        EXPECT_FALSE(root.Exists("/var/runtime/log/update.log"));
        EXPECT_EQ(r.out.find("System reboot"), std::string::npos) << r.out;
        EXPECT_FALSE(root.Exists("/tmp/update_rate.log"));
    }
    // Nothing was written to the flash, and the package is untouched.
    for (const char* tool : {"nandwrite", "nandwrite_mboot", "ubiupdatevol", "mmcwrite",
                             "flash_tool", "loadtools"}) {
        EXPECT_TRUE(root.CallsOf(tool).empty()) << tool;
    }
    EXPECT_EQ(root.ReadFile("/mnt/usb/Program.bin").value_or(""), package);
}

INSTANTIATE_TEST_SUITE_P(Runs, OutOfMemory, testing::ValuesIn(kCases), testkit::CaseName());

}  // namespace
}  // namespace e2e
