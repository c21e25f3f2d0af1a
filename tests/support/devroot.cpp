#include "devroot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "util.h"

namespace devroot {

namespace {

std::string Sanitize(std::string name) {
    for (char& c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) {
            c = '_';
        }
    }
    return name;
}

std::string TestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "outside-test";
    }
    return std::string(info->test_suite_name()) + "." + info->name();
}

void MakeParents(const std::string& path) {
    int rc = devsim::MakeDirs(path.substr(0, path.rfind('/')));
    if (rc != 0) {
        ADD_FAILURE() << "cannot create the directory of " << path << ": " << strerror(-rc);
    }
}

void Write(const std::string& path, std::string_view content, mode_t mode) {
    MakeParents(path);
    int rc = devsim::WriteWholeFile(path, content, mode);
    if (rc != 0) {
        ADD_FAILURE() << "cannot write " << path << ": " << strerror(-rc);
    }
}

std::string StateFile(const DeviceRoot& root, std::string_view rel) {
    return root.HostPath("/.devsim/" + std::string(rel));
}

// Runs argv with the given standard input; collects standard output and error.
int Spawn(const std::vector<std::string>& argv, const std::string& input, std::string& out,
          std::string& err) {
    int in[2], o[2], e[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(o[1]);
    close(e[1]);
    if (pid < 0) {
        close(in[1]);
        close(o[0]);
        close(e[0]);
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    // A command that does not read its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    devsim::UniqueFd inFd(in[1]), outFd(o[0]), errFd(e[0]);
    size_t written = 0;
    if (input.empty()) {
        inFd.Reset();
    }
    while (outFd.ok() || errFd.ok()) {
        struct pollfd fds[3] = {{outFd.get(), POLLIN, 0},
                                {errFd.get(), POLLIN, 0},
                                {inFd.get(), POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        devsim::UniqueFd* readers[2] = {&outFd, &errFd};
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = read(readers[i]->get(), buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                readers[i]->Reset();
            }
        }
        if (fds[2].revents != 0) {
            ssize_t n = write(inFd.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            if (n < 0 || written == input.size()) {
                inFd.Reset();
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::vector<std::string> ToolCall::Args() const {
    return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

DeviceRoot::DeviceRoot() : DeviceRoot(TestName()) {}

DeviceRoot::DeviceRoot(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    dir_ = std::string(DEVROOT_BASE) + "/" + Sanitize(name) + "-" + std::to_string(getpid()) +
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
    if (keep_ || ::testing::Test::HasFailure() || (keepAll != nullptr && keepAll[0] != '\0')) {
        fprintf(stderr, "device root kept in %s\n", dir_.c_str());
        return;
    }
    int rc = devsim::RemoveTree(dir_);
    if (rc != 0) {
        fprintf(stderr, "cannot remove %s: %s\n", dir_.c_str(), strerror(-rc));
    }
}

std::string DeviceRoot::HostPath(std::string_view devicePath) const {
    std::string p(devicePath);
    return dir_ + "/root" + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

std::string DeviceRoot::FixturePath(std::string_view procName) const {
    std::string p(procName);
    if (p.rfind("/proc/", 0) == 0) {
        p.erase(0, 5);
    }
    return dir_ + "/proc" + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

void DeviceRoot::WriteFile(std::string_view devicePath, std::string_view content,
                           mode_t mode) const {
    Write(HostPath(devicePath), content, mode);
}

std::optional<std::string> DeviceRoot::ReadFile(std::string_view devicePath) const {
    return devsim::ReadWholeFile(HostPath(devicePath));
}

bool DeviceRoot::Exists(std::string_view devicePath) const {
    return devsim::PathExists(HostPath(devicePath));
}

void DeviceRoot::MakeFlash(std::string_view devicePath, size_t size, unsigned char fill) const {
    WriteFile(devicePath, std::string(size, static_cast<char>(fill)));
}

void DeviceRoot::WriteProc(std::string_view procName, std::string_view content) const {
    Write(FixturePath(procName), content, 0644);
}

std::optional<std::string> DeviceRoot::ReadProc(std::string_view procName) const {
    return devsim::ReadWholeFile(FixturePath(procName));
}

void DeviceRoot::InstallExecutable(const std::string& hostPath,
                                   std::string_view devicePath) const {
    std::string target = HostPath(devicePath);
    MakeParents(target);
    int rc = devsim::CopyFile(hostPath, target, 0755);
    if (rc != 0) {
        ADD_FAILURE() << "cannot install " << hostPath << " as " << target << ": "
                      << strerror(-rc);
    }
}

void DeviceRoot::InstallStandin(std::string_view tool, std::string_view devicePath) const {
    // The stand-in picks its tool by the name it is started under.
    std::string path(devicePath);
    if (path.substr(path.rfind('/') + 1) != tool) {
        ADD_FAILURE() << "a stand-in of " << tool << " must be named " << tool;
        return;
    }
    InstallExecutable(StandinExecutable(), devicePath);
}

void DeviceRoot::FailNext(std::string_view tool, unsigned count, int status) const {
    Write(StateFile(*this, "fail/" + std::string(tool)),
          std::to_string(count) + " " + std::to_string(status) + "\n", 0644);
}

void DeviceRoot::SetToolTarget(std::string_view tool, std::string_view devicePath) const {
    Write(StateFile(*this, "target/" + std::string(tool)), std::string(devicePath) + "\n",
          0644);
}

RunResult DeviceRoot::Run(const std::vector<std::string>& argv, const RunOptions& options) const {
    std::vector<std::string> cmd = {DevsimExecutable(), "--dir", dir_};
    if (options.timeoutSec > 0) {
        cmd.insert(cmd.end(), {"--timeout", std::to_string(options.timeoutSec)});
    }
    cmd.insert(cmd.end(), options.devsimArgs.begin(), options.devsimArgs.end());
    cmd.push_back("--");
    cmd.insert(cmd.end(), argv.begin(), argv.end());

    RunResult r;
    r.status = Spawn(cmd, options.stdinText, r.out, r.err);
    std::optional<std::string> result = devsim::ReadWholeFile(dir_ + "/result");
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
    std::optional<std::string> log = devsim::ReadWholeFile(StateFile(*this, "calls.log"));
    if (!log) {
        return calls;
    }
    size_t pos = 0;
    while (pos < log->size()) {
        size_t end = log->find('\n', pos);
        if (end == std::string::npos) {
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
        call.tool = (*words)[0];
        call.argv.assign(words->begin() + 1, words->end());
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<ToolCall> DeviceRoot::CallsOf(std::string_view tool) const {
    std::vector<ToolCall> out;
    for (ToolCall& c : Calls()) {
        if (c.tool == tool) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

void DeviceRoot::ClearCalls() const { unlink(StateFile(*this, "calls.log").c_str()); }

std::optional<std::string> DeviceRoot::Loaded(std::string_view tool, std::string_view kind) const {
    return devsim::ReadWholeFile(
        StateFile(*this, "loaded/" + std::string(tool) + "/" + std::string(kind)));
}

const char* DevsimExecutable() { return DEVROOT_DEVSIM; }
const char* StandinExecutable() { return DEVROOT_STANDIN; }
const char* UpdateExecutable() { return DEVROOT_UPDATE; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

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
        return false;
    }
    unsigned char header[20] = {};
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    constexpr unsigned char kMachineArm = 40;  // e_machine of an ELF header
    return n == static_cast<ssize_t>(sizeof header) && header[18] == kMachineArm;
}

}  // namespace devroot
