#include "devroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/files.h"
#include "testkit/process.h"
#include "util.h"

namespace devroot {

namespace {

std::string StateFile(const DeviceRoot& root, std::string_view rel) {
    return root.HostPath("/.devsim/" + std::string(rel));
}

// Runs argv with the given standard input; collects standard output and error.
int Spawn(const std::vector<std::string>& argv, const std::string& input, std::string& out,
          std::string& err) {
    // A negative status becomes a test failure here but is still returned, so a caller goes on
    // with whatever output there is.
    testkit::ProcessOptions options;
    options.stdinText = input;
    testkit::ProcessResult r = testkit::RunProcess(argv, options);
    if (r.status < 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << strerror(errno);
    }
    out = std::move(r.out);
    err = std::move(r.err);
    return r.status;
}

}  // namespace

std::vector<std::string> ToolCall::Args() const {
    // The empty case needs its own branch: begin() + 1 on an empty vector is undefined.
    return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

DeviceRoot::DeviceRoot() : DeviceRoot(testkit::CurrentTestName()) {}

DeviceRoot::DeviceRoot(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    // The process id keeps test programs running side by side apart, the counter keeps roots of
    // one process apart: name-120-0, then name-120-1. Process ids come round again, so a directory
    // kept by an earlier run may bear this name and is removed before the layout.
    dir_ = std::string(DEVROOT_BASE) + "/" + name + "-" + std::to_string(getpid()) +
           "-" + std::to_string(counter++);
    (void)devsim::RemoveTree(dir_);
    std::string out, err;
    int rc = Spawn({DevsimExecutable(), "--dir", dir_, "--setup-only"}, "", out, err);
    if (rc != 0) {
        ADD_FAILURE() << "devsim could not lay out " << dir_ << ": " << err;
    }
}

DeviceRoot::~DeviceRoot() {
    const char* keepAll = getenv("DEVROOT_KEEP");
    // An empty DEVROOT_KEEP counts as unset.
    if (keep_ || ::testing::Test::HasFailure() || (keepAll != nullptr && keepAll[0] != '\0')) {
        fprintf(stderr, "device root kept in %s\n", dir_.c_str());
        return;
    }
    int rc = devsim::RemoveTree(dir_);
    if (rc != 0) {
        // RemoveTree reports a negative errno value, hence the sign change. A sandbox left behind
        // is only printed and does not fail the test.
        fprintf(stderr, "cannot remove %s: %s\n", dir_.c_str(), strerror(-rc));
    }
}

std::string DeviceRoot::HostPath(std::string_view devicePath) const {
    std::string p(devicePath);
    // Both "tmp/x" and "/tmp/x" give dir_/root/tmp/x.
    return dir_ + "/root" + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

std::string DeviceRoot::FixturePath(std::string_view procName) const {
    std::string p(procName);
    if (p.rfind("/proc/", 0) == 0) {
        // Drops the five characters of "/proc" and keeps the slash after it: "/proc/board_type"
        // becomes "/board_type", the same as "board_type" once the line below has added its slash.
        p.erase(0, 5);
    }
    return dir_ + "/proc" + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

void DeviceRoot::WriteFile(std::string_view devicePath, std::string_view content,
                           mode_t mode) const {
    testkit::WriteFile(HostPath(devicePath), content, mode);
}

std::optional<std::string> DeviceRoot::ReadFile(std::string_view devicePath) const {
    return testkit::TryReadFile(HostPath(devicePath));
}

bool DeviceRoot::Exists(std::string_view devicePath) const {
    return devsim::PathExists(HostPath(devicePath));
}

void DeviceRoot::MakeFlash(std::string_view devicePath, size_t size, unsigned char fill) const {
    WriteFile(devicePath, std::string(size, static_cast<char>(fill)));
}

void DeviceRoot::WriteProc(std::string_view procName, std::string_view content) const {
    testkit::WriteFile(FixturePath(procName), content, 0644);
}

std::optional<std::string> DeviceRoot::ReadProc(std::string_view procName) const {
    return testkit::TryReadFile(FixturePath(procName));
}

void DeviceRoot::InstallExecutable(const std::string& hostPath,
                                   std::string_view devicePath) const {
    std::string target = HostPath(devicePath);
    std::error_code ec;
    // With ec given, a failure here does not throw; a parent that could not be made shows up as
    // the failure of the copy below.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    int rc = devsim::CopyFile(hostPath, target, 0755);
    if (rc != 0) {
        ADD_FAILURE() << "cannot install " << hostPath << " as " << target << ": "
                      << strerror(-rc);
    }
}

void DeviceRoot::InstallStandin(std::string_view tool, std::string_view devicePath) const {
    // The stand-in picks its tool by the name it is started under.
    std::string path(devicePath);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is compared.
    if (path.substr(path.rfind('/') + 1) != tool) {
        ADD_FAILURE() << "a stand-in of " << tool << " must be named " << tool;
        return;
    }
    InstallExecutable(StandinExecutable(), devicePath);
}

void DeviceRoot::FailNext(std::string_view tool, unsigned count, int status) const {
    // One line of count and status: FailNext("nandwrite", 2, 5) writes "2 5".
    testkit::WriteFile(StateFile(*this, "fail/" + std::string(tool)),
          std::to_string(count) + " " + std::to_string(status) + "\n", 0644);
}

void DeviceRoot::CorruptNext(std::string_view tool, uint64_t offset) const {
    testkit::WriteFile(StateFile(*this, "corrupt/" + std::string(tool)),
                       std::to_string(offset) + "\n", 0644);
}

void DeviceRoot::SetToolTarget(std::string_view tool, std::string_view devicePath) const {
    testkit::WriteFile(StateFile(*this, "target/" + std::string(tool)), std::string(devicePath) + "\n",
          0644);
}

RunResult DeviceRoot::Run(const std::vector<std::string>& argv, const RunOptions& options) const {
    std::vector<std::string> cmd = {DevsimExecutable(), "--dir", dir_};
    if (options.timeoutSec > 0) {
        cmd.insert(cmd.end(), {"--timeout", std::to_string(options.timeoutSec)});
    }
    cmd.insert(cmd.end(), options.devsimArgs.begin(), options.devsimArgs.end());
    // Ends devsim's own options, so that options in argv, such as -local, reach the command.
    cmd.push_back("--");
    cmd.insert(cmd.end(), argv.begin(), argv.end());

    RunResult r;
    r.status = Spawn(cmd, options.stdinText, r.out, r.err);
    // The exit status alone is ambiguous: a command that itself exits with 124 looks like a
    // timeout. The outcome is therefore taken from the result file. Without that file the test
    // fails, and r still carries status and output.
    std::optional<std::string> result = testkit::TryReadFile(dir_ + "/result");
    if (!result) {
        ADD_FAILURE() << "devsim left no result in " << dir_ << "; stderr: " << r.err;
        return r;
    }
    size_t nl = result->find('\n');
    r.outcome = result->substr(0, nl);
    r.reset = r.outcome == "reset";
    r.timedOut = r.outcome == "timeout";
    std::string second = nl == std::string::npos ? "" : result->substr(nl + 1);
    const std::string prefix = "init-signals:";
    if (second.rfind(prefix, 0) == 0) {
        std::string rest = second.substr(prefix.size());
        size_t pos = 0;
        // Splits at spaces and newlines. For a last word with no separator after it, end is npos:
        // substr then takes the rest, and the next search from npos finds nothing and ends the
        // loop.
        while ((pos = rest.find_first_not_of(" \n", pos)) != std::string::npos) {
            size_t end = rest.find_first_of(" \n", pos);
            r.initSignals.push_back(rest.substr(pos, end - pos));
            pos = end;
        }
    }
    return r;
}

RunResult DeviceRoot::Shell(const std::string& script, const RunOptions& options) const {
    return Run({"/bin/sh", "-c", script}, options);
}

std::vector<ToolCall> DeviceRoot::Calls() const {
    std::vector<ToolCall> calls;
    std::optional<std::string> log = testkit::TryReadFile(StateFile(*this, "calls.log"));
    // No log simply means that no call has been recorded, which is also the state after
    // ClearCalls.
    if (!log) {
        return calls;
    }
    size_t pos = 0;
    while (pos < log->size()) {
        size_t end = log->find('\n', pos);
        if (end == std::string::npos) {
            // A last line without its newline still counts; pos then passes the end and the loop
            // stops.
            end = log->size();
        }
        std::string line = log->substr(pos, end - pos);
        pos = end + 1;
        std::optional<std::vector<std::string>> words = devsim::SplitQuotedLine(line);
        if (!words || words->empty()) {
            ADD_FAILURE() << "malformed call record: " << line;
            continue;
        }
        ToolCall call;
        // The first word is the record's name and the rest becomes argv. An mtd_erase record from
        // mtd_preload.cpp has no program name, so its argv[0] is the device and Args() leaves
        // start and length.
        call.tool = (*words)[0];
        call.argv.assign(words->begin() + 1, words->end());
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<ToolCall> DeviceRoot::CallsOf(std::string_view tool) const {
    std::vector<ToolCall> out;
    // Calls() returns a fresh list, so its elements can be moved from.
    for (ToolCall& c : Calls()) {
        if (c.tool == tool) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

void DeviceRoot::ClearCalls() const { unlink(StateFile(*this, "calls.log").c_str()); }

std::optional<std::string> DeviceRoot::Loaded(std::string_view tool, std::string_view kind) const {
    return testkit::TryReadFile(
        StateFile(*this, "loaded/" + std::string(tool) + "/" + std::string(kind)));
}

const char* DevsimExecutable() { return DEVROOT_DEVSIM; }
const char* StandinExecutable() { return DEVROOT_STANDIN; }
const char* UpdateExecutable() { return DEVROOT_UPDATE; }

bool UpdaterCanStartCopies() {
    static const bool works = [] {
        if (!UpdaterIsEmulated()) {
            return true;
        }
        // A shell in the root starts the updater by path, as the updater
        // starts its copy: that works only with the emulator registered.
        DeviceRoot probe("copies-probe-" + std::to_string(getpid()));
        probe.InstallExecutable(UpdateExecutable());
        RunOptions o;
        o.devsimArgs.push_back("--arm-binfmt");
        RunResult r = probe.Shell("/usr/sbin/update -h > /dev/null", o);
        return r.status == 0;
    }();
    return works;
}

bool UpdaterIsEmulated() {
    int fd = open(DEVROOT_UPDATE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An updater that cannot be opened counts as native, so UpdaterCanStartCopies answers true
        // without a probe.
        return false;
    }
    unsigned char header[20] = {};
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    constexpr unsigned char kMachineArm = 40;  // e_machine of an ELF header
    // The 20 bytes reach just past e_machine, two bytes at offset 18. Comparing the low byte is
    // enough for a little-endian ARM file; a shorter file gives false.
    return n == static_cast<ssize_t>(sizeof header) && header[18] == kMachineArm;
}

}  // namespace devroot
