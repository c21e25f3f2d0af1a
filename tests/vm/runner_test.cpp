// Checks of the VM runner as its users see it from the host: what goes in
// (arguments, environment, working directory, files), what comes out
// (standard output and error, exit status, writes to a shared directory) and
// how its own failures show.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"

namespace {

using testkit::ProcessOptions;
using testkit::ProcessResult;
using testkit::ReadFile;
using testkit::RunProcess;

ProcessResult RunInVm(const std::vector<std::string>& options, const std::vector<std::string>& command,
                      const ProcessOptions& process = {}) {
    std::vector<std::string> argv = {VM_RUNNER, "--cache", VM_CACHE};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return RunProcess(argv, process);
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct RunnerCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> command;
    int want_status;
    std::string want_out;
    // The runner's standard error ends with this (a first run also reports
    // fetching the kernel before it).
    std::string want_err_tail;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class RunnerTest : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(RunnerTest, StatusAndStreamsComeOut) {
    const RunnerCase& c = GetParam();
    const ProcessResult r = RunInVm(c.options, c.command);
    EXPECT_EQ(r.status, c.want_status) << r.err;
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_TRUE(EndsWith(r.err, c.want_err_tail)) << r.err;
}

const RunnerCase kRunnerCases[] = {
    {"FailingCommand", {}, {"sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 7"}, 7, "out\n", "err\n"},
    {"MissingProgram", {}, {"/nonexistent/tool"}, 127, "", "/nonexistent/tool: not found\n"},
    {"KilledBySignal", {}, {"sh", "-c", "echo before; kill -USR1 $$"}, 128 + 10, "before\n", ""},
    {"ArgumentsKeptWhole", {}, {"printf", "[%s]", "a b", "", "c=d", "'q'"}, 0, "[a b][][c=d]['q']", ""},
    {"UnknownUbiDeviceFailsSetup",
     {"--ubi", "nand:2"},
     {"true"},
     125,
     "",
     "run-in-vm: flash setup failed in the guest:\nguest-run: --ubi: no device nand:2\n"},
    {"BadOptionRefusedOnTheHost",
     {"--nand", "8,x"},
     {"true"},
     125,
     "",
     "run-in-vm: --nand: erase block counts or 'whole' expected, got '8,x'\n"},
    {"Timeout", {"--timeout", "15"}, {"sleep", "100"}, 124, "", ""},
    // The armhf guest: a 32-bit Arm kernel and a root of its own, without the
    // host's programs, the same streams and status.
    {"ArmGuestOwnRootAndStreams",
     {"--arch", "armhf", "--cpu", "cortex-a7"},
     {"sh", "-c", "uname -m; test -e /usr/bin/cmake || echo no-host-programs; echo err >&2; exit 3"},
     3,
     "armv7l\nno-host-programs\n",
     "err\n"},
    {"MtdramRefusedOnArm",
     {"--arch", "armhf", "--mtdram", "1024"},
     {"true"},
     125,
     "",
     "run-in-vm: --mtdram: the armhf kernel has no mtdram\n"},
    {"CpuOnlyWithArm", {"--cpu", "max"}, {"true"}, 125, "", "run-in-vm: --cpu is for --arch armhf\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunnerTest, ::testing::ValuesIn(kRunnerCases),
                         testkit::CaseName());

// A host directory of its own for each test.
class RunnerFilesTest : public ::testing::Test {
protected:
    // Under the build tree, never in the host's /tmp; kept when the test failed.
    void SetUp() override {
        dir_ = std::string(VM_TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(RunnerFilesTest, WorkingDirectoryAndEnvironmentCarriedIn) {
    ProcessOptions process;
    process.cwd = dir_;
    process.env = {"VM_VALUE=two words $x 'q'\nline"};
    const ProcessResult r = RunInVm({}, {"sh", "-c", "pwd; printf '%s' \"$VM_VALUE\""}, process);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir_ + "\ntwo words $x 'q'\nline");
}

TEST_F(RunnerFilesTest, SharedDirectoryKeepsWritesTheRestVanishes) {
    ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
    const std::string script = "echo kept >" + Path("shared/file") + " && echo lost >" + Path("other/file") +
                               " && cat " + Path("other/file");
    const ProcessResult r = RunInVm({"--rw", Path("shared")}, {"sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    // The guest saw its own write to the read-only host root ...
    EXPECT_EQ(r.out, "lost\n");
    // ... but only the shared directory carries writes back.
    EXPECT_EQ(ReadFile(Path("shared/file")), "kept\n");
    EXPECT_NE(access(Path("other/file").c_str(), F_OK), 0);
}

TEST_F(RunnerFilesTest, EmmcPartitionStartsWithTheImage) {
    const std::string image = testkit::RandomBytes(100000, 9);
    ASSERT_TRUE(testkit::WriteFile(Path("image"), image));
    const std::string script = "/usr/sbin/blockdev --getsize64 /dev/mmcblk0p3; cmp -n 100000 /dev/mmcblk0p3 " + Path("image") +
                               " && echo same; tail -c +100001 /dev/mmcblk0p3 | tr -d '\\000' | wc -c";
    const ProcessResult r = RunInVm({"--emmc", "3:1M:" + Path("image")}, {"sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1048576\nsame\n0\n");
    // The host's image is only the starting content.
    EXPECT_EQ(ReadFile(Path("image")), image);
}

}  // namespace
