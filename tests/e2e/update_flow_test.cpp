// The update command's flow end to end: the real executable in a device
// root, checked by exit status, console text, log text and files left.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "devroot.h"
#include "testkit/case_name.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;

constexpr char kUsageStart[] = "Update v2.01\nupdate software of device.\n\n";
constexpr char kUsageEnd[] = "        -help     print help\n";

// A shell in the root starts the updater itself; an ARM build of it needs
// the sandbox's own binfmt registration for that.
devroot::RunOptions ShellOptions() {
    devroot::RunOptions o;
    if (devroot::UpdaterIsEmulated()) {
        o.devsimArgs.push_back("--arm-binfmt");
    }
    return o;
}

#define SKIP_UNDER_EMULATION()                                                        \
    if (devroot::UpdaterIsEmulated()) {                                                             \
        GTEST_SKIP() << "process names are the emulator's under user-mode emulation"; \
    }

bool IsUsage(const std::string& out) {
    return out.rfind(kUsageStart, 0) == 0 && out.size() > sizeof kUsageEnd &&
           out.compare(out.size() - (sizeof kUsageEnd - 1), std::string::npos, kUsageEnd) == 0;
}

class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STRNE(devroot::UpdateExecutable(), "");
        DEVROOT_SKIP_UNLESS_COPIES_START();
        root_.InstallExecutable(devroot::UpdateExecutable());
    }
    DeviceRoot root_;
};

struct DisplayCase {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string before = "";  // console text ahead of the usage
};

class DisplayRequest : public UpdateFlow, public ::testing::WithParamInterface<DisplayCase> {};

// Usage requests and lines the parser rejects end without a log file, a
// working copy or a reboot.
TEST_P(DisplayRequest, ShowsUsageAndTouchesNothing) {
    const DisplayCase& c = GetParam();
    RunResult r = root_.Run(c.argv);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.out.rfind(c.before, 0), 0u) << r.out;
    EXPECT_TRUE(IsUsage(r.out.substr(c.before.size()))) << r.out;
    EXPECT_FALSE(r.reset);
    EXPECT_FALSE(root_.Exists("/var/log/update.log"));
    EXPECT_FALSE(root_.Exists("/tmp/memupdate"));
    EXPECT_TRUE(r.initSignals.empty());
}

const DisplayCase kDisplayCases[] = {
    {"NoArguments", {"/usr/sbin/update"}, 255},
    {"Help", {"/usr/sbin/update", "-help"}, 0},
    {"HelpThroughToolName", {"/usr/sbin/update", "update", "-h"}, 0},
    // A leading dash is never a tool name: the word goes to the delegated
    // run, whose check of the default record (TFTP, no server) fails.
    {"DashedToolNameIsDelegated", {"/usr/sbin/update", "-flashcp"}, 255},
    {"TftpWithoutServer", {"/usr/sbin/update", "-tftp"}, 255},
    {"OptionWithoutValue", {"/usr/sbin/update", "-local", "/mnt", "all", "-path"}, 255,
     "option -path needs a value\n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, DisplayRequest, ::testing::ValuesIn(kDisplayCases),
                         testkit::CaseName());

TEST_F(UpdateFlow, InvalidAddressIsLoggedAndNotRun) {
    RunResult r = root_.Run({"/usr/sbin/update", "-tftp", "10.0.0", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.reset);
    EXPECT_NE(r.out.find("Start update process: /usr/sbin/update -tftp 10.0.0 all \n"
                         "ip address  error(i)\n"
                         "invalid remote address: 10.0.0\n"),
              std::string::npos)
        << r.out;
    auto log = root_.ReadFile("/var/log/update.log");
    ASSERT_TRUE(log.has_value());
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[update\.c \d+\]invalid remote address: 10\.0\.0\n)");
    EXPECT_TRUE(std::regex_search(*log, line)) << *log;
    // The password never reaches the log, only its mask.
    EXPECT_NE(log->find(", user:admin, password:******\n"), std::string::npos) << *log;
}

// A failed run without -check copies itself to /tmp/memupdate first, then
// reports the failure, saves the log and reboots: three rounds of SIGTERM to
// process 1 and the reset byte.
TEST_F(UpdateFlow, FailedRunRunsFromCopyAndReboots) {
    SKIP_UNDER_EMULATION();
    RunResult r = root_.Shell(
        // Waits up to 5 s for the re-execution, then records what runs.
        "/usr/sbin/update -local /mnt/none all & pid=$!; "
        "for i in $(seq 50); do [ \"$(readlink /proc/$pid/exe)\" = /tmp/memupdate ] && break; "
        "sleep 0.1; done; readlink /proc/$pid/exe > /var/exe.txt; wait",
        ShellOptions());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;
    EXPECT_EQ(root_.ReadProc("rmc/test").value_or(""), "r");
    EXPECT_EQ(r.initSignals, (std::vector<std::string>{"SIGTERM", "SIGTERM", "SIGTERM"}));
    EXPECT_EQ(root_.ReadFile("/var/exe.txt").value_or(""), "/tmp/memupdate\n");
    EXPECT_EQ(root_.ReadFile("/tmp/memupdate"), root_.ReadFile("/usr/sbin/update"));

    EXPECT_EQ(r.out.rfind("Start update process: /usr/sbin/update -local /mnt/none all \n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("Update failed. System reboot soon...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Update success"), std::string::npos) << r.out;

    auto log = root_.ReadFile("/var/log/update.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("]Update failed. System reboot soon...\n"), std::string::npos);
    EXPECT_EQ(root_.ReadFile("/var/runtime/log/update.log"), log);
}

// While one update runs (here: in its reboot wait) a second one refuses to
// start and leaves the log alone.
TEST_F(UpdateFlow, SecondInstanceRefuses) {
    SKIP_UNDER_EMULATION();
    RunResult r = root_.Shell(
        "/usr/sbin/update -local /mnt/none all > /var/first.out & sleep 2; "
        "/usr/sbin/update -local /mnt/none all > /var/second.out; echo $? > /var/second.rc; "
        "wait",
        ShellOptions());
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(root_.ReadFile("/var/second.out").value_or(""), "Update is running, please wait.\n");
    EXPECT_EQ(root_.ReadFile("/var/second.rc").value_or(""), "255\n");
    auto log = root_.ReadFile("/var/log/update.log").value_or("");
    size_t starts = 0;
    for (size_t p = log.find("Start update process"); p != std::string::npos;
         p = log.find("Start update process", p + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1u) << log;
    EXPECT_EQ(log.find("Update is running"), std::string::npos);
}

}  // namespace
