/*
 * Runs programs to completion and moves whole files and test data through memory for the VM
 * checks. RunProcess builds the argument and environment lists, spawns the program with its output
 * sent to two memory files, waits for it to end and only then reads both files back, so a caller
 * sees no output while the program runs. The helpers share no state of their own, and RunProcess
 * reports its own failures as the default status of -1 with both streams empty.
 */
#include "vm_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vmtest {

namespace {

// Reads by explicit position because the child wrote through a duplicate of fd, which shares its
// file offset: after the run that offset stands behind the last byte, and a plain read would
// return nothing.
std::string ReadAllFrom(int fd) {
    std::string data;
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return data;
}

// The environment of this process with the entries of extra put in.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so an extra entry "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATH_EXTRA=1" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra) {
            if (x.compare(0, name.size(), name) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into words, which must outlive them and stay unchanged until the spawn. The
// closing null marks the end of the list for exec.
std::vector<char*> CharPointers(std::vector<std::string>& words) {
    std::vector<char*> ptrs;
    for (std::string& w : words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

// Owns a posix_spawn file-actions object.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) return result;
    // Memory files take any amount of output without a reader thread.
    UniqueFd out(memfd_create("vm-out", MFD_CLOEXEC));
    UniqueFd err(memfd_create("vm-err", MFD_CLOEXEC));
    if (!out.ok() || !err.ok()) return result;

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    // The memory files are close-on-exec, but the copies made here on 1 and 2 are not, so the
    // program keeps exactly these two.
    posix_spawn_file_actions_adddup2(actions.Get(), out.get(), 1);
    posix_spawn_file_actions_adddup2(actions.Get(), err.get(), 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.Get(), options.cwd.c_str());

    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(options.env);
    std::vector<char*> arg_ptrs = CharPointers(args);
    std::vector<char*> env_ptrs = CharPointers(env);
    pid_t pid = -1;
    if (posix_spawnp(&pid, arg_ptrs[0], actions.Get(), nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
        return result;
    }
    int wstatus = 0;
    pid_t w;
    do {
        w = waitpid(pid, &wstatus, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return result;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.status = 128 + WTERMSIG(wstatus);
    }
    result.out = ReadAllFrom(out.get());
    result.err = ReadAllFrom(err.get());
    return result;
}

std::string ReadFileBytes(const std::string& path, size_t max) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return {};
    std::string data;
    char buf[65536];
    while (data.size() < max) {
        // Never asks for more than is still allowed: with max 100000 the first request is 65536
        // bytes and, once that is filled, the next 34464.
        const size_t want = std::min(sizeof buf, max - data.size());
        const ssize_t n = read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// The file is truncated on opening, so after a return of -1 it may be empty or hold only the first
// part of data.
int WriteFileBytes(const std::string& path, const std::string& data) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return -1;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string PatternBytes(size_t n, uint32_t seed) {
    std::string data(n, '\0');
    // xorshift32: cheap, reproducible and far from any fill pattern a flash
    // driver could produce by itself (0x00, 0xFF).
    uint32_t x = seed != 0 ? seed : 0x9E3779B9u;
    // Four bytes a step: the guest runs this under emulation, for megabytes.
    for (size_t i = 0; i < n; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t take = n - i < 4 ? n - i : 4;
        // The last step copies only what is left: n = 10 takes 4, 4 and 2 bytes. A shorter result
        // is therefore a prefix of a longer one with the same seed.
        memcpy(data.data() + i, &x, take);
    }
    return data;
}

}  // namespace vmtest
