#include "common/runner.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"

extern char** environ;

static constexpr const char* kLogModule = kModUpdate;

namespace {

// SIGINT and SIGQUIT are ignored while any shell command runs. Several
// threads run commands at once (the decryption stage runs six): the first to
// start saves the dispositions, the last to end puts them back, so no thread
// saves another's "ignore" and restores it for good. Process-wide: signal
// dispositions belong to the process, not to a run.
std::mutex g_signalMutex;
int g_shellCommands = 0;
struct sigaction g_savedQuit {};
struct sigaction g_savedInt {};

// Hands out the saved dispositions rather than the current ones, so a command that starts second
// still gives its child the original handling. Each call needs one matching RestoreShellSignals.
void IgnoreShellSignals(struct sigaction* oldQuit, struct sigaction* oldInt) {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (g_shellCommands++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGQUIT, &ignore, &g_savedQuit);
        sigaction(SIGINT, &ignore, &g_savedInt);
    }
    *oldQuit = g_savedQuit;
    *oldInt = g_savedInt;
}

void RestoreShellSignals() {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    // Two overlapping commands take the count through 1, 2, 1, 0, and the dispositions return only
    // at 0.
    if (--g_shellCommands == 0) {
        sigaction(SIGQUIT, &g_savedQuit, nullptr);
        sigaction(SIGINT, &g_savedInt, nullptr);
    }
}

}  // namespace

int RunShellCommand(const char* command) { return RunShellCommandEnv(command, environ); }

int RunShellCommandEnv(const char* command, char* const envp[]) {
    if (command == nullptr) {
        return kFailed;
    }
    struct sigaction oldQuit {};
    struct sigaction oldInt {};
    IgnoreShellSignals(&oldQuit, &oldInt);
    sigset_t block;
    sigset_t oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    int status;
    pid_t pid = vfork();
    if (pid == 0) {
        sigaction(SIGQUIT, &oldQuit, nullptr);
        sigaction(SIGINT, &oldInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr), envp);
        _exit(127);
    }
    if (pid < 0) {
        status = -1;
    } else if (wait4(pid, &status, 0, nullptr) != pid) {
        status = -1;
    }

    RestoreShellSignals();
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    if ((status & 0x7f) == 0) {
        return (status >> 8) & 0xff;
    }
    if (status < 0) {
        UPDATE_LogPrint("system: Failed to execute %s error-%s\n", command, strerror(errno));
        return kFailed;
    }
    int sig = status & 0x7f;
    if (sig >= 1 && sig <= 126) {
        UPDATE_LogPrint("system: Abnormal signal termination, exit status: %d cmd: %s\n", sig,
                        command);
        return sig;
    }
    return (status >> 8) & 0xff;
}

int ExecArgv(char* const argv[]) {
    pid_t pid = vfork();
    if (pid < 0) {
        UPDATE_LogPrint("Failed to vfork %s\n", strerror(errno));
        return pid;
    }
    if (pid == 0) {
        execv(argv[0], argv);
        UPDATE_LogPrint("Failed to exe cmd %s\n", strerror(errno));
        _exit(1);
    }
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (got != pid) {
            UPDATE_LogPrint("Failed to waitpid %s\n", strerror(errno));
            return kFailed;
        }
        if (WIFSIGNALED(status)) {
            UPDATE_LogPrint("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
            return kFailed;
        }
        if (WIFSTOPPED(status)) {
            UPDATE_LogPrint("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            UPDATE_LogPrint("%d continued by signal\n", static_cast<int>(pid));
            continue;
        }
        return WEXITSTATUS(status);
    }
}

int RunArgvCommand(const char* command) {
    size_t len = strlen(command);
    if (len > static_cast<size_t>(kArgvMaxLen)) {
        UPDATE_LogPrint("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return kFailed;
    }
    constexpr int kSlots = kArgvMaxWords + 1;
    constexpr int kSlotSize = kArgvMaxWordLen + 1;
    HeapBuffer<char> slots = HeapBuffer<char>::Zeroed(kSlots * kSlotSize);
    if (!slots) {
        return errno;
    }
    char* table[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        table[i] = slots.get() + i * kSlotSize;
    }

    char work[kArgvMaxLen + 1];
    memcpy(work, command, len + 1);
    int taken = 0;
    char* save = nullptr;
    for (char* word = strtok_r(work, " \t", &save); word != nullptr;
         word = strtok_r(nullptr, " \t", &save)) {
        size_t wlen = strlen(word);
        if (taken == kArgvMaxWords || wlen > static_cast<size_t>(kArgvMaxWordLen)) {
            UPDATE_LogPrint("Invalid argument: arg num %d arg len %d\n", taken,
                            static_cast<int>(wlen));
            return kFailed;
        }
        memcpy(table[taken], word, wlen + 1);
        ++taken;
    }
    if (taken == 0) {
        // Nothing to run: an empty line is a caller's fault, not a program.
        UPDATE_LogPrint("Invalid argument: empty command\n");
        return kFailed;
    }
    char* saved = table[taken];
    table[taken] = nullptr;
    int ret = ExecArgv(table);
    table[taken] = saved;
    return ret;
}

// Applies the same limits as RunArgvCommand by measuring the text in place, so a limit or
// separator changed in one must change in the other.
bool ArgvCommandFits(const char* command) {
    size_t len = strlen(command);
    if (len > static_cast<size_t>(kArgvMaxLen)) {
        return false;
    }
    int words = 0;
    size_t at = 0;
    while (at < len) {
        size_t start = at + strspn(command + at, " \t");
        // Trailing blanks lead straight to the end and add no word, so a line of blanks alone
        // counts zero and is refused.
        if (start == len) {
            break;
        }
        size_t wlen = strcspn(command + start, " \t");
        if (words == kArgvMaxWords || wlen > static_cast<size_t>(kArgvMaxWordLen)) {
            return false;
        }
        ++words;
        at = start + wlen;
    }
    return words > 0;
}
