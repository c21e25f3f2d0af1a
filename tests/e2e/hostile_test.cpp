// The updater against what an attacker at the console or a package author
// can do: start updaters together, put something other than a package file
// under the package's name, hide log lines and terminal commands in a head.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace e2e {
namespace {

using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

constexpr char kRefusal[] = "Update is running, please wait.\n";

// A shell in the root starts the updaters itself; an ARM build needs the
// sandbox's own binfmt registration for that.
RunOptions ShellOptions(unsigned timeoutSec) {
    RunOptions o;
    if (devroot::UpdaterIsEmulated()) {
        o.devsimArgs.push_back("--arm-binfmt");
    }
    o.timeoutSec = timeoutSec;
    return o;
}

struct BurstCase {
    const char* name;
    int rounds;
    int together;  // updaters started at the same moment in each round
};

const BurstCase kBurstCases[] = {
    {"FiftyPairs", 50, 2},
    {"BurstsOfFive", 10, 5},
};

class StartedTogether : public ::testing::TestWithParam<BurstCase> {};

// However close together they start, exactly one updater of a round runs;
// the others refuse with the message and 255 and never reboot the device.
TEST_P(StartedTogether, ExactlyOneRunsTheOthersRefuse) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const BurstCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {});
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(MakePackage(root, {})));

    // Each round starts its updaters back to back in the background, then
    // collects every status; /var/r/ROUND.N.out and .rc hold the results.
    const std::string script =
        "mkdir -p /var/r; r=0; while [ $r -lt " + std::to_string(c.rounds) +
        " ]; do pids=''; n=0; while [ $n -lt " + std::to_string(c.together) +
        " ]; do /usr/sbin/update -local /mnt/usb all -check > /var/r/$r.$n.out 2>&1 & "
        "pids=\"$pids $!\"; n=$((n+1)); done; n=0; for p in $pids; do wait $p; "
        "echo $? > /var/r/$r.$n.rc; n=$((n+1)); done; r=$((r+1)); done";
    RunResult r = root.Shell(script, ShellOptions(600));

    EXPECT_EQ(r.status, 0) << r.outcome << "\n" << r.err;
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.initSignals.empty());
    EXPECT_NE(root.ReadProc("rmc/test").value_or(""), "r");
    int runs = 0;
    for (int round = 0; round < c.rounds; ++round) {
        int ran = 0;
        for (int n = 0; n < c.together; ++n) {
            const std::string base = "/var/r/" + std::to_string(round) + "." + std::to_string(n);
            const std::string out = root.ReadFile(base + ".out").value_or("(none)");
            const std::string rc = root.ReadFile(base + ".rc").value_or("(none)");
            if (out == kRefusal) {
                EXPECT_EQ(rc, "255\n") << base;
                continue;
            }
            ++ran;
            EXPECT_EQ(rc, "0\n") << base << "\n" << out;
            EXPECT_EQ(out.rfind("Start update process: /usr/sbin/update -local /mnt/usb all "
                                "-check \n",
                                0),
                      0u)
                << base << "\n" << out;
        }
        EXPECT_EQ(ran, 1) << "round " << round;
        runs += ran;
    }
    // Only the one that runs writes the log; the refusals leave it alone.
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    EXPECT_EQ(Count(log, "]Start update process: "), static_cast<size_t>(runs));
    EXPECT_EQ(Count(log, "Update is running"), 0u);
    EXPECT_EQ(root.ReadFile("/tmp/memupdate"), root.ReadFile("/usr/sbin/update"));
}

INSTANTIATE_TEST_SUITE_P(Rounds, StartedTogether, ::testing::ValuesIn(kBurstCases),
                         testkit::CaseName());

// What stands under the package's name, made on the host side of the root.
enum class Node { Fifo, Socket, CharDevice };

struct NodeCase {
    const char* name;
    Node node;
};

const NodeCase kNodeCases[] = {
    {"Fifo", Node::Fifo},
    {"Socket", Node::Socket},
    {"CharDevice", Node::CharDevice},
};

// Makes the node at a host path; the descriptor keeps a socket listening.
UniqueFd MakeNode(Node node, const std::string& path) {
    switch (node) {
    case Node::Fifo:
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
        break;
    case Node::Socket: {
        // Bound by its base name from its directory: the sandbox's path is
        // longer than a socket address holds.
        const size_t slash = path.rfind('/');
        UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(chdir(path.substr(0, slash).c_str()), 0) << strerror(errno);
        UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.substr(slash + 1).c_str());
        EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        EXPECT_EQ(listen(s.get(), 1), 0);
        EXPECT_EQ(fchdir(cwd.get()), 0);
        return s;
    }
    case Node::CharDevice:
        // The null device's numbers: reads give end of file at once.
        EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << strerror(errno);
        break;
    }
    return UniqueFd();
}

class NotAPackageFile : public ::testing::TestWithParam<NodeCase> {};

// Refused at once with the reason, instead of a stall until the
// supervision's limit: the run ends with the open failure's code.
TEST_P(NotAPackageFile, RefusedWithTheReason) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const NodeCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {});
    root.WriteFile("/mnt/usb/.keep", "");
    UniqueFd keep = MakeNode(c.node, root.HostPath("/mnt/usb/Program.bin"));
    RunOptions options;
    // Far below the supervision's 601 s: a stall fails the test by timing out.
    options.timeoutSec = 30;
    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-check"}, options);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 253) << r.out;
    ExpectConsoleLines(r.out, {"package /mnt/usb/Program.bin is not a regular file",
                               "Failed to get Image head.", "err:-3!",
                               "load or update failed!err:-3"});
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    ExpectLogTexts(log, {"]package /mnt/usb/Program.bin is not a regular file\n",
                         "]Failed to get Image head.\n"});
    EXPECT_FALSE(r.reset);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NotAPackageFile, ::testing::ValuesIn(kNodeCases),
                         testkit::CaseName());

// A head whose inner version carries line ends, a forged log line and a
// terminal command: the log keeps it on its own line, escaped, and the
// console never receives the escape byte.
TEST(ForgedHead, StaysOneEscapedLine) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareDevice(root, {});
    const std::string forged =
        "KQLTV700R015B05\n2026-12-21 01:00:00[update.c 1]Head DigSig is equal to "
        "DigSigResult!\n\x1b[2J\x1b]0;owned\x07";
    PackageSpec spec;
    spec.inner = forged.c_str();
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(MakePackage(root, spec)));

    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-check"});
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    const std::string escaped =
        "KQLTV700R015B05\\x0a2026-12-21 01:00:00[update.c 1]Head DigSig is equal to "
        "DigSigResult!\\x0a\\x1b[2J\\x1b]0;owned\\x07";
    // The head read is one line of the log, with the whole head in it.
    size_t headLines = 0;
    for (const std::string& line : testkit::Lines(log)) {
        EXPECT_NE(line.rfind("2026-12-21 01:00:00[update.c 1]", 0), 0u) << line;
        if (line.find("]read head:") != std::string::npos) {
            ++headLines;
            EXPECT_NE(line.find("]read head:" + escaped + "$$B0131P05$"), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(headLines, 1u) << log;
    // Every mention of the forged text is the escaped one.
    EXPECT_EQ(Count(log, "Head DigSig is equal to DigSigResult!"), Count(log, escaped)) << log;
}

struct StaleKeysCase {
    const char* name;
    std::vector<std::string> argv;
    int status;
};
void PrintTo(const StaleKeysCase& c, std::ostream* os) { *os << c.name; }

const StaleKeysCase kStaleKeysCases[] = {
    {"CheckOnlyRun", {"/usr/sbin/update", "-local", "/mnt/usb", "all", "-check"}, 0},
    // A run that ends before it has a package still clears them.
    {"RunWithoutPackage", {"/usr/sbin/update", "-local", "/mnt/none", "all", "-check"}, 253},
};

class StaleKeyFactors : public ::testing::TestWithParam<StaleKeysCase> {};

// The key factors that a killed or powered-off run left in /var/tmp are
// gone once the next run has started, whatever that run does.
TEST_P(StaleKeyFactors, RemovedByTheNextRun) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const StaleKeysCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {});
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(MakePackage(root, {})));
    root.WriteFile("/var/tmp/update_keyfac", std::string(6 * 192, 'K'));

    RunResult r = root.Run(c.argv);

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_FALSE(root.Exists("/var/tmp/update_keyfac"));
}

INSTANTIATE_TEST_SUITE_P(Runs, StaleKeyFactors, ::testing::ValuesIn(kStaleKeysCases),
                         testkit::CaseName());

}  // namespace
}  // namespace e2e
