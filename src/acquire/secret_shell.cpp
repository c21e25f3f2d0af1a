/*
 * Starts /bin/sh on a command with one variable added to its environment, waits for it and turns
 * the wait status into a return code. SecretEnv builds the pointer array before the vfork and must
 * stay alive until the exec, because parent and child share memory up to then. The signal settings
 * changed around the vfork are restored on both sides from the same saved copies.
 */
#include "acquire/secret_shell.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"

extern char** environ;

static constexpr const char* kLogModule = kModUpdate;

namespace {

// The child's environment: ours without name, plus name=value. The entry
// holding the secret is wiped when the call ends.
class SecretEnv {
public:
    SecretEnv(const char* name, const char* value) {
        size_t nameLen = strlen(name);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            // The '=' test spares longer names: replacing AB must not drop ABC=1.
            if (strncmp(*e, name, nameLen) == 0 && (*e)[nameLen] == '=') {
                continue;
            }
            ptrs_.push_back(*e);
        }
        secret_.assign(name);
        secret_.push_back('=');
        secret_.append(value);
        // Taken after the last append, since growth could move the text and leave this pointer
        // dangling.
        ptrs_.push_back(secret_.data());
        ptrs_.push_back(nullptr);
    }
    SecretEnv(const SecretEnv&) = delete;
    SecretEnv& operator=(const SecretEnv&) = delete;
    ~SecretEnv() { explicit_bzero(secret_.data(), secret_.size()); }
    char* const* get() { return ptrs_.data(); }

private:
    std::string secret_;
    std::vector<char*> ptrs_;
};

}  // namespace

int RunShellCommandWithSecret(const char* command, const char* name, const char* value) {
    if (command == nullptr || name == nullptr || value == nullptr) {
        return -1;
    }
    SecretEnv env(name, value);

    // Same signal handling as RunShellCommand: the caller ignores SIGINT and
    // SIGQUIT while the command runs, the child gets them back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldQuit {};
    struct sigaction oldInt {};
    sigaction(SIGQUIT, &ignore, &oldQuit);
    sigaction(SIGINT, &ignore, &oldInt);
    sigset_t block;
    sigset_t oldMask;
    sigemptyset(&block);
    // With SIGCHLD blocked, a handler of the caller cannot reap the child before wait4 has its
    // status.
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    char* const* envp = env.get();
    int status;
    pid_t pid = vfork();
    if (pid == 0) {
        sigaction(SIGQUIT, &oldQuit, nullptr);
        sigaction(SIGINT, &oldInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr), envp);
        // Reached when the exec fails; exit() would run the caller's exit handlers and flush its
        // stdio buffers from the child.
        _exit(127);
    }
    if (pid < 0) {
        status = -1;
    } else if (wait4(pid, &status, 0, nullptr) != pid) {
        status = -1;
    }

    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    if (status < 0) {
        UPDATE_LogPrint("system: Failed to execute %s error-%s\n", command, strerror(errno));
        return -1;
    }
    // Low seven bits of zero mean a normal exit: status 0x0300 returns 3.
    if ((status & 0x7f) == 0) {
        return (status >> 8) & 0xff;
    }
    int sig = status & 0x7f;
    if (sig >= 1 && sig <= 126) {
        UPDATE_LogPrint("system: Abnormal signal termination, exit status: %d cmd: %s\n", sig,
                        command);
        // Death by signal 9 returns 9, as exit code 9 does; the log line tells them apart.
        return sig;
    }
    return (status >> 8) & 0xff;
}
