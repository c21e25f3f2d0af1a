/*
 * Starts programs with posix_spawnp, either to completion or beside the test. RunProcess puts
 * memory files on the child's descriptors 0, 1 and 2, waits for it, and only then reads the two
 * output files. BackgroundProcess leaves the streams as they are, polls /proc until the program is
 * in place, and kills it in its destructor. Argv objects hold the words for the length of the
 * spawn call.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "testkit/argv.h"
#include "testkit/files.h"
#include "testkit/memory_file.h"

extern char** environ;

namespace testkit {

namespace {

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The environment of this process with the entries of extra put in.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The "=" stays in the name, so for "PATH=/bin" an extra "PATH=/x" replaces it but
        // "PATHS=/x" does not.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra) {
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        return result;
    }
    MemoryFile in("test-in");
    MemoryFile out("test-out");
    MemoryFile err("test-err");
    if (in.fd() < 0 || out.fd() < 0 || err.fd() < 0 || !in.Fill(options.stdinText)) {
        // Every early return leaves status at -1, the mark of a program that did not run.
        return result;
    }
    SpawnActions actions;
    // The memory files are close-on-exec; the copies made by dup2 are not, so the program keeps
    // just 0, 1 and 2.
    posix_spawn_file_actions_adddup2(actions.get(), in.fd(), 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.fd(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err.fd(), 2);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
    }
    Argv args(argv);
    Argv env(MergedEnvironment(options.env));
    pid_t pid = -1;
    if (posix_spawnp(&pid, args.argv()[0], actions.get(), nullptr, args.argv(), env.argv()) != 0) {
        return result;
    }
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Any other result means the wait itself failed, and status holds nothing to decode.
    if (w != pid) {
        return result;
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A program ended by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(status);
    }
    result.out = out.Content();
    result.err = err.Content();
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return;
    }
    Argv args(argv);
    if (posix_spawnp(&pid_, args.argv()[0], nullptr, nullptr, args.argv(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Under user-mode emulation the spawn may return before the exec.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    // 500 rounds of 10 ms make the five-second limit.
    for (int i = 0; i < 500; ++i) {
        const std::string words = ReadFile(cmdline);
        // The words in cmdline are separated by null bytes, so the first one ends at the first
        // null. Until the exec it still shows this process's own command line.
        if (words.substr(0, words.find('\0')) == argv[0]) {
            break;
        }
        usleep(10 * 1000);
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // The wait is repeated when a signal interrupts it, so the killed child does not stay a
        // zombie.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// WNOHANG returns at once, with 0 while the child is still running.
bool BackgroundProcess::Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

}  // namespace testkit
