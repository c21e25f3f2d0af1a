/*
 * Runs the life of process 1 in the sandbox, from mounting procfs to the final status line.
 * RunInit first turns signals into readable records on a signalfd, then starts the host commands,
 * waits for their ports and starts the command in the root. After that one poll loop serves both
 * the control pipe and the signalfd until one of them leads to EndRun, which kills and reaps
 * everything before it reports. The helpers reach the configuration through g_config, so RunInit
 * sets that before anything else. Children undo the signal setup before they exec.
 */
#include "init.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util.h"

namespace devsim {

namespace {

// Borrowed from RunInit's caller. RunInit never returns, so the pointer stays good for the life of
// the process and in the forked children.
const InitConfig* g_config = nullptr;

void Report(const std::string& line) { (void)WriteAll(g_config->statusFd, line + "\n"); }

// The body can be empty because RunInit blocks these signals and reads them from the signalfd;
// what counts is that the disposition is no longer the default.
void NoteSignal(int) {}

// SIGKILL and SIGSTOP cannot be caught or blocked. The numbers from 32 up to SIGRTMIN belong to
// the C library's threads: with glibc SIGRTMIN is 34, so 32 and 33 are skipped.
bool Catchable(int sig) {
    return sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN);
}

// Children start with default dispositions and an empty mask.
void ResetSignalsForChild() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (Catchable(sig)) {
            signal(sig, SIG_DFL);
        }
    }
    // The blocked mask survives both fork and exec, so without this a started program would never
    // have a SIGTERM or SIGCHLD delivered. It is cleared last, when the default dispositions are
    // already in place.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The result points into the strings of v, so v must stay alive and unchanged until exec. The
// closing null pointer is how exec finds the end of the list.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const std::string& s : v) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void EndRun(const std::string& line, bool ack) {
    // kill(-1) from process 1 reaches every other process of the namespace.
    kill(-1, SIGKILL);
    // The byte goes out before the reaping below, so its reader does not wait for the killed
    // processes to disappear.
    if (ack) {
        (void)WriteAll(g_config->ackFd, "k");
    }
    for (;;) {
        // Collects children until waitpid fails with ECHILD, so the final line is written when no
        // child is left. An interrupted wait is simply repeated.
        pid_t pid = waitpid(-1, nullptr, 0);
        if (pid < 0 && errno != EINTR) {
            break;
        }
    }
    Report(line);
    _exit(0);
}

// Returns at once in the parent, so several host commands run side by side. Their pids are not
// kept; RunInit's loop reaps them like any other child.
void StartHostCommand(const std::string& command) {
    pid_t pid = fork();
    if (pid != 0) {
        return;
    }
    ResetSignalsForChild();
    int in = open("/dev/null", O_RDONLY);
    // Append mode lets all host commands share one log without overwriting each other's output.
    int out = open(g_config->paths.hostLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) {
        dup2(in, 0);
    }
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    if (chdir(g_config->paths.dir.c_str()) != 0) {
        _exit(126);
    }
    std::vector<char*> env = CStrings(g_config->hostEnv);
    // The argument list is variadic, so its end must be a null of pointer type; the environment
    // follows it. exec returns only on failure, which becomes status 127.
    execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), env.data());
    _exit(127);
}

// True when a socket of the namespace is bound to the port (listening for
// TCP), as the namespace's procfs lists them.
bool PortReady(const PortWait& w) {
    const char* const tables[2][2] = {{"/net/tcp", "/net/tcp6"}, {"/net/udp", "/net/udp6"}};
    for (const char* table : tables[w.udp ? 1 : 0]) {
        // A table that cannot be read, such as tcp6 on a kernel without IPv6, is skipped and the
        // other one still counts.
        std::optional<std::string> text = ReadWholeFile(g_config->paths.kproc + table);
        if (!text) {
            continue;
        }
        // Starting at the first newline skips the header row. On a last row without a newline, end
        // is npos: substr takes the rest and the loop then stops.
        size_t pos = text->find('\n');
        while (pos != std::string::npos && pos + 1 < text->size()) {
            size_t end = text->find('\n', pos + 1);
            std::string line = text->substr(pos + 1, end - pos - 1);
            pos = end;
            char local[128] = {};
            char remote[128] = {};
            unsigned state = 0;
            // A row starting "0: 0100007F:1F90 00000000:0000 0A" gives local "0100007F:1F90" and
            // state 0x0A; the hex digits after the colon make port 8080. The width 127 leaves room
            // for the terminator.
            if (sscanf(line.c_str(), "%*d: %127s %127s %x", local, remote, &state) != 3) {
                continue;
            }
            const char* colon = strrchr(local, ':');
            if (colon == nullptr) {
                continue;
            }
            unsigned port = static_cast<unsigned>(strtoul(colon + 1, nullptr, 16));
            // 0x0A is LISTEN; an unconnected UDP socket shows 0x07.
            if (port == w.port && (w.udp || state == 0x0A)) {
                return true;
            }
        }
    }
    return false;
}

// Ports are waited for one after another, each with its own limit, so two silent ports take about
// 20 s. A port that never opens costs a warning, and the run goes on.
void WaitForPorts() {
    for (const PortWait& w : g_config->options->waits) {
        bool ready = false;
        // At most 10 s, in steps of 10 ms.
        for (int i = 0; i < 1000 && !(ready = PortReady(w)); ++i) {
            struct timespec step = {0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
        if (!ready) {
            fprintf(stderr, "devsim: nothing listens on %s:%u\n", w.udp ? "udp" : "tcp", w.port);
        }
    }
}

// Returns the child's pid, or -1 when fork fails. The child never returns: it execs or exits with
// 127.
pid_t StartCommand() {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    ResetSignalsForChild();
    const InitConfig& c = *g_config;
    // chroot leaves the working directory where it was, outside the new root, so the chdir must
    // follow it. The second chdir below then resolves cwd inside the root.
    if (chroot(c.paths.root.c_str()) != 0 || chdir("/") != 0) {
        fprintf(stderr, "devsim: cannot enter the root %s: %s\n", c.paths.root.c_str(),
                strerror(errno));
        _exit(127);
    }
    if (chdir(c.cwd.c_str()) != 0) {
        fprintf(stderr, "devsim: no directory %s in the root: %s\n", c.cwd.c_str(),
                strerror(errno));
        _exit(127);
    }
    std::vector<char*> argv = CStrings(c.command);
    std::vector<char*> env = CStrings(c.deviceEnv);
    // execvp searches the PATH of the current environment: the device's.
    environ = env.data();
    // argv[0] is used directly, so the configured command must hold at least one word.
    execvp(argv[0], argv.data());
    fprintf(stderr, "devsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

}  // namespace

void RunInit(const InitConfig& config) {
    g_config = &config;
    // devsim gone: the whole namespace goes with process 1.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "init");
    // The literal takes 5 bytes with its terminator. The whole area is zeroed first, so nothing of
    // a longer old command line remains after "init".
    if (config.titleArea != nullptr && config.titleSize > sizeof "init") {
        memset(config.titleArea, 0, config.titleSize);
        memcpy(config.titleArea, "init", sizeof "init");
    }
    // A procfs mount shows the pid namespace of the process that mounts it, so this has to happen
    // here. PortReady reads its tables below the same path.
    if (mount("proc", config.paths.kproc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
        Report(std::string("failed cannot mount the namespace's procfs: ") + strerror(errno));
        _exit(1);
    }

    sigset_t all;
    sigemptyset(&all);
    struct sigaction sa {};
    sa.sa_handler = NoteSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (Catchable(sig)) {
            sigaction(sig, &sa, nullptr);
            sigaddset(&all, sig);
        }
    }
    // A signalfd only yields signals that are blocked; unblocked ones would go to the empty
    // handler and be lost.
    sigprocmask(SIG_BLOCK, &all, nullptr);
    // Non-blocking mode lets drainSignals read until nothing is left, and close-on-exec keeps the
    // descriptor out of the started programs.
    UniqueFd sigFd(signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sigFd.ok()) {
        Report(std::string("failed signalfd: ") + strerror(errno));
        _exit(1);
    }

    for (const std::string& cmd : config.options->hostCommands) {
        StartHostCommand(cmd);
    }
    WaitForPorts();
    pid_t command = StartCommand();
    if (command < 0) {
        EndRun(std::string("failed cannot start the command: ") + strerror(errno), false);
    }

    // Signals not yet reported; drained before every ending so that a
    // signal sent just before the reset byte is not lost.
    auto drainSignals = [&](bool reap) {
        signalfd_siginfo info {};
        while (read(sigFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            int sig = static_cast<int>(info.ssi_signo);
            if (sig != SIGCHLD) {
                Report("sig " + std::to_string(sig));
            }
        }
        if (!reap) {
            return;
        }
        // Pending SIGCHLDs merge into one record, so one record can stand for several dead
        // children. Host commands and adopted orphans are just reaped; the end of the command
        // itself ends the run.
        for (;;) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                return;
            }
            if (pid == command) {
                if (WIFSIGNALED(status)) {
                    EndRun("signal " + std::to_string(WTERMSIG(status)), false);
                }
                EndRun("exit " + std::to_string(WEXITSTATUS(status)), false);
            }
        }
    };

    for (;;) {
        struct pollfd fds[2] = {{sigFd.get(), POLLIN, 0}, {config.controlFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // Control comes before the signals, so a request wins over a command that exits at the
        // same moment. A closed pipe also sets revents; the read then returns 0 and the run is
        // aborted.
        if (fds[1].revents != 0) {
            char req = 0;
            ssize_t n = read(config.controlFd, &req, 1);
            drainSignals(false);
            if (n <= 0 || req == 'A') {
                EndRun("aborted", false);
            }
            if (req == 'R') {
                EndRun("reset", true);
            }
            if (req == 'T') {
                EndRun("timeout", false);
            }
        }
        if (fds[0].revents != 0) {
            drainSignals(true);
        }
    }
}

}  // namespace devsim
