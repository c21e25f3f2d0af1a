// devsim: runs a command in a throw-away device root. See UsageText() and
// README.md for the interface.
//
// Processes: devsim (host namespaces: layout, scratch directory, exit
// status) forks the sandbox keeper, which enters new mount, pid (and net)
// namespaces, mounts the root's binds and the FUSE /proc, serves that file
// system and forks process 1 of the new pid namespace (init.cpp), which runs
// COMMAND chrooted in the root.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "init.h"
#include "options.h"
#include "procfs.h"
#include "rootfs.h"
#include "util.h"

extern char** environ;

namespace devsim {

namespace {

// Exit statuses of devsim itself, for a device reset, a timeout and a failed setup. A command's
// own status is passed through unchanged, so it can coincide with one of these; the first line of
// the result file tells them apart.
constexpr int kExitReset = 120;
constexpr int kExitTimeout = 124;
constexpr int kExitSetup = 125;

// Seconds the sandbox gets to end after being asked to, before process 1 is
// killed outright.
constexpr int kEndGraceSec = 5;

// Start and length of the argument strings in memory, measured once in Main and handed to process
// 1 through InitConfig.
char* g_titleArea = nullptr;
size_t g_titleSize = 0;
int g_wakeFd = -1;      // keeper: written by the signal handler
pid_t g_keeper = -1;    // outer process: where to forward signals

// Only writes a byte, which a signal handler may do. The byte stays in the pipe, so a signal that
// arrives just before Supervise enters poll still wakes it.
void WakeOnSignal(int) {
    char c = 's';
    (void)!write(g_wakeFd, &c, 1);
}

// The check matters: while g_keeper is -1, kill would address every process this user may signal.
void ForwardSignal(int sig) {
    if (g_keeper > 0) {
        kill(g_keeper, sig);
    }
}

// Descriptors 0-2 must be open, so that no file opened later takes their place.
void EnsureStdFds() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int n = open("/dev/null", O_RDWR);
            // open takes the lowest free number, which is normally fd itself; only when it is not
            // must the descriptor be moved into place.
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

// Replaces the entry of the same name or appends a new one. The name is compared with its '=', so
// "HOME=/x" replaces "HOME=/root" but not "HOMEPAGE=y".
void SetEnv(std::vector<std::string>& env, const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    for (std::string& e : env) {
        if (e.compare(0, name.size(), name) == 0) {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

// Built in rising order of precedence: fixed device values, then the few host variables let
// through, then the entries given in the options, which can override even PATH. The rest of the
// host's environment stays out.
std::vector<std::string> DeviceEnvironment(const Options& o) {
    std::vector<std::string> env = {std::string("PATH=") + kDevicePath, "HOME=/root",
                                    "SHELL=/bin/sh", "USER=root"};
    // Test frameworks and sanitizers read their settings from these.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, LSAN_OPTIONS ...
        const std::string_view sanitizer = "SAN_OPTIONS";
        // The size check demands something in front of the suffix, so a variable called just
        // SAN_OPTIONS is not passed.
        bool pass = name == "TERM" || name == "TZ" || name.starts_with("GTEST_") ||
                    (name.size() > sanitizer.size() && name.ends_with(sanitizer));
        if (pass) {
            SetEnv(env, entry);
        }
    }
    for (const std::string& entry : o.env) {
        SetEnv(env, entry);
    }
    return env;
}

// Unlike the device environment, this one keeps everything from the host and adds where the
// sandbox and its root lie.
std::vector<std::string> HostEnvironment(const SandboxPaths& p) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    SetEnv(env, "DEVSIM_DIR=" + p.dir);
    SetEnv(env, "DEVSIM_ROOT=" + p.root);
    return env;
}

// The file COMMAND names, as the root sees it; empty when not found.
std::string FindInRoot(const SandboxPaths& p, const std::string& cwd, const std::string& name) {
    // A name with a slash is not searched for and not checked, as in a shell; a relative one is
    // taken from cwd. Callers must still expect that the file does not exist.
    if (name.find('/') != std::string::npos) {
        return name[0] == '/' ? name : cwd + "/" + name;
    }
    std::string path = kDevicePath;
    size_t pos = 0;
    // For "/a:/b" pos runs 0, 3, 6 and the loop ends, as 6 is past the size of 5.
    while (pos <= path.size()) {
        size_t end = path.find(':', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string candidate = path.substr(pos, end - pos) + "/" + name;
        // The check needs the root's prefix, but the returned candidate leaves it out, because the
        // command will run chrooted.
        if (access((p.root + candidate).c_str(), X_OK) == 0) {
            return candidate;
        }
        pos = end + 1;
    }
    return "";
}

bool IsArmElf(const std::string& hostPath) {
    UniqueFd fd(open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char head[20] = {};
    if (!fd.ok() || read(fd.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
        return false;
    }
    constexpr unsigned kMachineArm = 40;
    // The machine field is two bytes at offset 18, low byte first: 0x28 0x00 gives 40. A file
    // shorter than the 20 bytes read above counts as not ARM.
    return memcmp(head, "\x7f" "ELF", 4) == 0 && (head[18] | (head[19] << 8)) == kMachineArm;
}

const char kQemuArm[] = "/usr/bin/qemu-arm-static";

// COMMAND, run through the emulator when it is an armhf program and no
// binfmt_misc entry does that.
std::vector<std::string> CommandLine(const Options& o, const SandboxPaths& p,
                                     const std::string& cwd, bool binfmt) {
    std::vector<std::string> cmd = o.command;
    std::string inRoot = FindInRoot(p, cwd, cmd[0]);
    const std::string qemu = kQemuArm;
    // The emulator must exist inside the root, since it is started from there. If any condition
    // fails the command goes through as given, and a missing program is left for process 1 to run
    // into.
    if (!binfmt && !inRoot.empty() && IsArmElf(p.root + inRoot) && PathExists(p.root + qemu)) {
        std::vector<std::string> prefix = {qemu};
        if (PathExists(p.root + "/usr/arm-linux-gnueabihf")) {
            // -L tells the emulator where to look for the dynamic loader and libraries of the
            // armhf program.
            prefix.insert(prefix.end(), {"-L", "/usr/arm-linux-gnueabihf"});
        }
        // The emulator does not search PATH, so the bare name gives way to the path found. For
        // example {"tool", "-v"} found at /usr/bin/tool becomes the emulator, its -L pair if any,
        // "/usr/bin/tool" and "-v".
        cmd[0] = inRoot;
        cmd.insert(cmd.begin(), prefix.begin(), prefix.end());
    }
    return cmd;
}

// A new network namespace starts with its loopback interface down. This must run after the keeper
// has entered that namespace, or it would change the host's interface.
int LoopbackUp(std::string& error) {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (!s.ok() || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
        error = std::string("cannot query the loopback interface: ") + strerror(errno);
        return -1;
    }
    // The flags were read first so that this adds to them instead of clearing the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
        error = std::string("cannot bring the loopback interface up: ") + strerror(errno);
        return -1;
    }
    return 0;
}

// The emulator's binfmt_misc entry as the host's qemu package writes it
// (argv[0] kept), or one of our own.
std::string ArmBinfmtLine() {
    std::optional<std::string> conf = ReadWholeFile("/usr/lib/binfmt.d/qemu-arm.conf");
    size_t pos = 0;
    while (conf && pos < conf->size()) {
        size_t end = conf->find('\n', pos);
        // A last line without a newline is taken to the end of the text; the position then moves
        // to the end and stops the loop.
        std::string line = conf->substr(pos, end == std::string::npos ? end : end - pos);
        if (line.rfind(":qemu-arm:", 0) == 0) {
            return line;
        }
        pos = end == std::string::npos ? conf->size() : end + 1;
    }
    // The doubled backslashes are intended: the kernel receives the \x escapes as text and decodes
    // them itself.
    return std::string(":qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                       "\\x00\\x00\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00"
                       "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:") +
           kQemuArm + ":F";
}

// Registers the emulator in the binfmt_misc instance of the sandbox's own
// user namespace; the host's registrations are not touched. "F" in the
// entry opens the emulator now, so that it works inside the root as well.
int RegisterArmBinfmt(const SandboxPaths& p, std::string& error) {
    // Needs the keeper's new user and mount namespaces to be in place already. The mount point
    // lies beside the root in the sandbox directory.
    std::string dir = p.dir + "/binfmt";
    if (MakeDirs(dir) != 0 ||
        mount("binfmt_misc", dir.c_str(), "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
        error = std::string("cannot mount a private binfmt_misc: ") + strerror(errno);
        return -1;
    }
    std::string line = ArmBinfmtLine();
    UniqueFd fd(open((dir + "/register").c_str(), O_WRONLY | O_CLOEXEC));
    // The whole entry goes out in one write, because the kernel parses each write to this file as
    // a complete registration.
    if (!fd.ok() || write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        error = std::string("cannot register the armhf emulator: ") + strerror(errno);
        return -1;
    }
    return 0;
}

// Where a path of the root lies on the host before the binds are mounted.
std::string HostViewOf(const Options& o, const SandboxPaths& p, const std::string& inRoot) {
    const BindSpec* best = nullptr;
    for (const BindSpec& b : o.binds) {
        // The added slash keeps a bind on "/opt" from claiming "/optional/x".
        bool under = inRoot == b.target || inRoot.rfind(b.target + "/", 0) == 0;
        // The longest matching target wins, as an inner bind covers the outer one. With /data from
        // /h/d and /data/x from /h/x, "/data/x/f" becomes "/h/x/f".
        if (under && (best == nullptr || b.target.size() > best->target.size())) {
            best = &b;
        }
    }
    if (best != nullptr) {
        return best->source + inRoot.substr(best->target.size());
    }
    return p.root + inRoot;
}

// Both ends close on exec, so a command does not inherit them. A fork does copy them, so each side
// has to Reset the ends it does not use where end-of-file matters.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    int Open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return 0;
    }
};

// The line starts out as a failure, so a process 1 that dies silently is reported as one. Signals
// holds the numbers from "sig N" lines in order of arrival.
struct Outcome {
    std::string line = "failed process 1 ended without a result";
    std::vector<int> signals;
};

// Maps the final line to devsim's exit status: "exit 7" gives 7, "signal 9" gives 137, and
// whatever is not recognised, such as "aborted" or a "failed ..." line, gives 125.
int ExitCodeOf(const std::string& line) {
    if (line.rfind("exit ", 0) == 0) {
        return atoi(line.c_str() + 5);
    }
    if (line.rfind("signal ", 0) == 0) {
        return 128 + atoi(line.c_str() + 7);
    }
    if (line == "reset") {
        return kExitReset;
    }
    if (line == "timeout") {
        return kExitTimeout;
    }
    return kExitSetup;
}

void WriteResult(const SandboxPaths& p, const Outcome& out) {
    std::string text = out.line + "\ninit-signals:";
    for (int sig : out.signals) {
        text += ' ';
        text += SignalName(sig);
    }
    text += "\n";
    // Written under another name and then renamed, so that a reader of the result path finds the
    // complete file or none.
    std::string tmp = p.result + ".new";
    if (WriteWholeFile(tmp, text) != 0 || rename(tmp.c_str(), p.result.c_str()) != 0) {
        fprintf(stderr, "devsim: cannot write %s: %s\n", p.result.c_str(), strerror(errno));
    }
}

// Waits for process 1's final line, asking it to end on timeout or when
// devsim is interrupted, and killing it when it does not.
Outcome Supervise(const Options& o, pid_t init, int statusFd, int controlFd, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    Outcome out;
    bool haveFinal = false;
    bool asked = false;
    bool killed = false;
    // The largest time point stands for "no limit", which lets the two limits be combined with a
    // plain minimum.
    Clock::time_point deadline = Clock::time_point::max();
    if (o.timeoutSec > 0) {
        deadline = Clock::now() + std::chrono::seconds(o.timeoutSec);
    }
    Clock::time_point killAt = Clock::time_point::max();
    std::string pending;
    // Only the first request is sent. A later signal or timeout neither changes the reason process
    // 1 was given nor extends the grace period that starts here.
    auto ask = [&](char req) {
        if (!asked) {
            asked = true;
            (void)!write(controlFd, &req, 1);
            killAt = Clock::now() + std::chrono::seconds(kEndGraceSec);
        }
    };
    for (;;) {
        Clock::time_point next = std::min(deadline, killAt);
        int waitMs = -1;
        if (next != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            // Clamped on both sides: a limit already past gives 0, since a negative timeout would
            // make poll wait forever, and a very long one is cut to what an int can hold.
            waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX)));
        }
        struct pollfd fds[2] = {{statusFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(fds, 2, waitMs);
        // An interrupted poll is no error: with n below 0 both descriptor checks are skipped and
        // only the limits are looked at.
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0 && fds[1].revents != 0) {
            char buf[16];
            (void)!read(wakeFd, buf, sizeof buf);
            ask('A');
        }
        if (n > 0 && fds[0].revents != 0) {
            char buf[4096];
            ssize_t got = read(statusFd, buf, sizeof buf);
            // End-of-file, not the final line, ends the loop. It comes when the last holder of the
            // write end is gone, which is why the keeper closes its own copy before calling this.
            if (got <= 0) {
                break;
            }
            // A read may cut a line in two, so text is collected until its newline arrives: "sig
            // 1" followed by "5\nexit 0\n" yields signal 15 and then the line "exit 0".
            pending.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("sig ", 0) == 0) {
                    out.signals.push_back(atoi(line.c_str() + 4));
                } else {
                    // If several lines without the "sig " prefix come, the last one counts.
                    out.line = line;
                    haveFinal = true;
                }
            }
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline && !asked) {
            fprintf(stderr, "devsim: timed out after %u s\n", o.timeoutSec);
            ask('T');
        }
        if (now >= killAt && !killed) {
            // Killing process 1 makes the kernel kill everything else in its pid namespace, so the
            // status pipe closes and the loop can end.
            kill(init, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    // Considered only without a final line and without our own SIGKILL. The kernel reports a
    // restart as SIGHUP and a halt or power-off as SIGINT.
    if (!haveFinal && !killed && WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGHUP || WTERMSIG(status) == SIGINT)) {
        // reboot(2) inside a pid namespace ends its process 1 this way.
        out.line = "reset";
    } else if (!haveFinal && killed) {
        // A final line that did arrive is kept even if the kill followed it.
        out.line = "aborted";
    }
    return out;
}

int RunKeeper(const Options& o, const SandboxPaths& p, pid_t outer, int mapReadyFd,
              int mapDoneFd) {
    // Takes the keeper down if devsim dies. The request covers only a later death, so the parent
    // is compared right after it: if devsim is already gone, getppid no longer returns outer.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != outer) {
        return kExitSetup;
    }
    std::string error;
    bool userns = false;
    if (o.armBinfmt) {
        // binfmt_misc has a private instance per user namespace only. The
        // namespace maps every id to itself; devsim writes the maps, which
        // this process cannot do for itself.
        userns = unshare(CLONE_NEWUSER) == 0;
        if (!userns) {
            // A process with a second thread (a sanitizer's) gets EINVAL.
            fprintf(stderr, "devsim: warning: no user namespace (%s); armhf programs cannot "
                            "start armhf programs\n", strerror(errno));
        }
        char c = 0;
        // One byte tells devsim whether there is a user namespace to map: 'u' or 'n'. After 'u'
        // the keeper waits for 'g', because until the maps are written its ids have no meaning in
        // the new namespace and the mounts below would not work.
        if (write(mapReadyFd, userns ? "u" : "n", 1) != 1 ||
            (userns && (read(mapDoneFd, &c, 1) != 1 || c != 'g'))) {
            fprintf(stderr, "devsim: cannot map the user namespace\n");
            return kExitSetup;
        }
    }
    // The pid namespace comes last, after the file system's thread exists:
    // once it is unshared, this process can no longer start threads.
    int flags = CLONE_NEWNS | (o.net ? CLONE_NEWNET : 0);
    if (unshare(flags) != 0) {
        fprintf(stderr, "devsim: cannot create the namespaces: %s\n", strerror(errno));
        return kExitSetup;
    }
    // Nothing mounted from here on may reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "devsim: cannot make the mounts private: %s\n", strerror(errno));
        return kExitSetup;
    }
    // Runs after the mounts became private. From here on p.root shows the binds, which the command
    // lookup further down relies on.
    if ((o.net && LoopbackUp(error) != 0) || MountRoot(p, o, error) != 0) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        return kExitSetup;
    }

    bool binfmt = false;
    if (userns) {
        // Failure here is only a warning: with binfmt false, CommandLine puts the emulator in
        // front of COMMAND itself, and just the programs it starts in turn are affected.
        binfmt = RegisterArmBinfmt(p, error) == 0;
        if (!binfmt) {
            fprintf(stderr, "devsim: warning: %s; armhf programs cannot start armhf programs\n",
                    error.c_str());
        }
    }
    const std::string& cwd = o.cwd;

    // Status carries lines from process 1 to the keeper, control carries one-letter requests to
    // process 1 ('A' interrupted, 'T' timed out, 'R' reset), ack answers a reset, and wake links
    // the signal handler to Supervise.
    Pipe status, control, ack, wake;
    if (status.Open() != 0 || control.Open() != 0 || ack.Open() != 0 || wake.Open() != 0) {
        fprintf(stderr, "devsim: cannot create pipes: %s\n", strerror(errno));
        return kExitSetup;
    }

    ProcFs fs;
    ProcFs::Config fc;
    fc.mountPoint = p.root + "/proc";
    fc.fixtures = p.fixtures;
    fc.kprocHost = p.kproc;
    fc.kprocLink = kKprocInRoot;
    // The callback holds plain descriptor numbers, so the pipes must stay open as long as it can
    // run. They are declared before fs and therefore destroyed after it.
    int controlWrite = control.write.get();
    int ackRead = ack.read.get();
    fc.onReset = [controlWrite, ackRead] {
        char req = 'R';
        (void)!write(controlWrite, &req, 1);
        // The write that reset the device is answered only once every
        // process has its SIGKILL, so the writer runs no further.
        struct pollfd pfd = {ackRead, POLLIN, 0};
        // Waits at most 5000 ms, so a process 1 that does not answer cannot block the writer for
        // good.
        if (poll(&pfd, 1, kEndGraceSec * 1000) > 0) {
            char c;
            (void)!read(ackRead, &c, 1);
        }
    };
    if (fs.Mount(fc, error) != 0) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        return kExitSetup;
    }

    InitConfig ic;
    ic.paths = p;
    ic.options = &o;
    // Looked up only now, with the binds mounted and the outcome of the binfmt registration known.
    ic.command = CommandLine(o, p, cwd, binfmt);
    ic.deviceEnv = DeviceEnvironment(o);
    ic.hostEnv = HostEnvironment(p);
    ic.cwd = cwd;
    ic.statusFd = status.write.get();
    ic.controlFd = control.read.get();
    ic.ackFd = ack.write.get();
    ic.titleArea = g_titleArea;
    ic.titleSize = g_titleSize;

    fs.Start();
    // This does not move the keeper itself: the next child it forks becomes process 1 of the new
    // namespace.
    if (unshare(CLONE_NEWPID) != 0) {
        fprintf(stderr, "devsim: cannot create the pid namespace: %s\n", strerror(errno));
        return kExitSetup;
    }
    pid_t init = fork();
    if (init < 0) {
        fprintf(stderr, "devsim: cannot start process 1: %s\n", strerror(errno));
        return kExitSetup;
    }
    if (init == 0) {
        // Must not return, or the child would carry on with the keeper's code below.
        RunInit(ic);
    }
    // The keeper gives up the ends that belong to process 1. With its own copy of the status
    // writer open it would never see end-of-file, and with the ack writer open a reset could not
    // notice that process 1 is gone.
    status.write.Reset();
    control.read.Reset();
    ack.write.Reset();

    // Set before the handlers are installed, since they write to it. They are installed after the
    // fork, so process 1 does not inherit them.
    g_wakeFd = wake.write.get();
    // A request sent after process 1 has closed its end then fails with an error instead of ending
    // the keeper before it writes the result.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = WakeOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }

    Outcome out = Supervise(o, init, status.read.get(), control.write.get(), wake.read.get());
    // Process 1 has been reaped by now, which the kernel allows only once the rest of its pid
    // namespace has gone, so no command still depends on the file system.
    fs.Stop();
    WriteResult(p, out);
    if (out.line.rfind("failed", 0) == 0) {
        fprintf(stderr, "devsim: %s\n", out.line.c_str());
    }
    return ExitCodeOf(out.line);
}

// Prepares everything that needs the host's view, forks the keeper, maps its user namespace if
// asked, then forwards signals until it ends. Every failure before the fork returns 125 without a
// result file.
int Main(int argc, char** argv) {
    EnsureStdFds();
    if (argc > 0) {
        g_titleArea = argv[0];
        // The argument strings lie back to back, so the area runs from the first to the end of the
        // last: "devsim" and "sh" give 6 + 1 + 2 = 9 bytes, without the final terminator.
        g_titleSize = static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) - argv[0]);
    }
    Options o;
    std::string error;
    if (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), o, error) != 0) {
        // A failed parse with no error text is the request for help, which goes to standard output
        // and counts as success.
        if (error.empty()) {
            fputs(UsageText(), stdout);
            return 0;
        }
        fprintf(stderr, "devsim: %s\n%s", error.c_str(), UsageText());
        return kExitSetup;
    }
    std::string dir = o.dir;
    if (!o.scratchBase.empty()) {
        if (MakeDirs(o.scratchBase) != 0) {
            fprintf(stderr, "devsim: cannot create %s: %s\n", o.scratchBase.c_str(),
                    strerror(errno));
            return kExitSetup;
        }
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
        std::string tmpl = o.scratchBase + "/run.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            fprintf(stderr, "devsim: cannot create a directory in %s: %s\n",
                    o.scratchBase.c_str(), strerror(errno));
            return kExitSetup;
        }
        dir = tmpl;
    } else if (MakeDirs(dir) != 0) {
        fprintf(stderr, "devsim: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return kExitSetup;
    }
    char abs[PATH_MAX];
    // The sandbox paths are built from an absolute name, so they do not depend on the working
    // directory of whichever process uses them.
    if (realpath(dir.c_str(), abs) == nullptr) {
        fprintf(stderr, "devsim: cannot resolve %s: %s\n", dir.c_str(), strerror(errno));
        return kExitSetup;
    }
    SandboxPaths p = MakeSandboxPaths(abs);
    if (PrepareLayout(p, error) != 0) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        return kExitSetup;
    }
    if (o.setupOnly) {
        return 0;
    }
    // A result left by an earlier run in the same directory has to go: the check after the wait
    // takes an existing file as proof that the keeper wrote one.
    unlink(p.result.c_str());
    if (o.keepCwd) {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) == nullptr) {
            fprintf(stderr, "devsim: cannot read the working directory: %s\n", strerror(errno));
            return kExitSetup;
        }
        // Settled before the command is looked up below, because a relative name with a slash is
        // resolved against it.
        o.cwd = buf;
        o.keepCwd = false;
    }
    if (o.flashNodes) {
        // Added before the fork, so that both HostViewOf here and MountRoot in the keeper work
        // from the same list.
        for (const BindSpec& b : FlashNodeBinds()) {
            o.binds.push_back(b);
        }
    }
    std::string inRoot = FindInRoot(p, o.cwd, o.command[0]);
    // The binds are not mounted yet, so the file is read where it lies on the host. This can only
    // switch the option on; a value already set stays.
    if (!inRoot.empty() && PathExists(kQemuArm) && IsArmElf(HostViewOf(o, p, inRoot))) {
        o.armBinfmt = true;
    }
    Pipe mapReady, mapDone;
    if (mapReady.Open() != 0 || mapDone.Open() != 0) {
        fprintf(stderr, "devsim: cannot create pipes: %s\n", strerror(errno));
        return kExitSetup;
    }

    // Taken before the fork, for the keeper to compare with its parent.
    pid_t outer = getpid();
    pid_t keeper = fork();
    if (keeper < 0) {
        fprintf(stderr, "devsim: cannot fork: %s\n", strerror(errno));
        return kExitSetup;
    }
    if (keeper == 0) {
        // _exit skips the exit handlers and stdio buffers copied from devsim, which would
        // otherwise run and be flushed twice.
        _exit(RunKeeper(o, p, outer, mapReady.write.get(), mapDone.read.get()));
    }
    // With this copy closed, the read below returns end-of-file instead of hanging if the keeper
    // dies before it reports.
    mapReady.write.Reset();
    mapDone.read.Reset();
    char ready = 0;
    // The keeper sends its byte only when armBinfmt is set, so nothing is read otherwise; 'n'
    // means there is no namespace to map.
    if (o.armBinfmt && read(mapReady.read.get(), &ready, 1) == 1 && ready == 'u') {
        const std::string proc = "/proc/" + std::to_string(keeper);
        // The map is written in one write, as the kernel requires.
        auto writeMap = [&](const char* name) {
            UniqueFd fd(open((proc + name).c_str(), O_WRONLY | O_CLOEXEC));
            // First id inside, first id outside, count: ids 0 to 4294967294 each map to
            // themselves. The size written leaves out the terminating zero.
            const char map[] = "0 0 4294967295\n";
            return fd.ok() && write(fd.get(), map, sizeof map - 1) == sizeof map - 1;
        };
        if (!writeMap("/uid_map") || !writeMap("/gid_map")) {
            fprintf(stderr, "devsim: cannot map the user namespace: %s\n", strerror(errno));
        } else {
            (void)!write(mapDone.write.get(), "g", 1);
        }
    }
    mapDone.write.Reset();
    // Set before the handlers are installed, so that the first signal they catch already has a
    // target.
    g_keeper = keeper;
    struct sigaction sa {};
    sa.sa_handler = ForwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    int status = 0;
    // The handlers are installed without SA_RESTART, so a forwarded signal interrupts the wait and
    // it has to be taken up again.
    while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    // A keeper killed by a signal has no exit status of its own and counts as a failed setup.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitSetup;
    // The keeper writes the result only after supervising process 1, so a missing file means it
    // stopped earlier.
    if (!PathExists(p.result)) {
        WriteResult(p, Outcome{"failed the sandbox could not be set up", {}});
    }
    // Only here, in the host's namespaces, are the root's mounts out of
    // sight, so that removing the directory cannot reach into a bind.
    if (!o.scratchBase.empty()) {
        // Only a directory made under the scratch base is removed, and only after status 0.
        // Otherwise it stays for inspection and its path is printed.
        if (code == 0) {
            (void)RemoveTree(p.dir);
        } else {
            fprintf(stderr, "devsim: sandbox kept in %s\n", p.dir.c_str());
        }
    }
    return code;
}

}  // namespace

}  // namespace devsim

int main(int argc, char** argv) { return devsim::Main(argc, argv); }
