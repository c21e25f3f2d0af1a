// The sandbox's /proc: a FUSE file system that serves the fixture directory
// S/proc (read, written and extended by the programs under test) and adds the
// live process entries of the sandbox's pid namespace ("N", "self",
// "thread-self" and a few generic kernel files) as symbolic links into a real
// procfs of that namespace mounted at a hidden path in the root. Nothing is
// cached by the kernel, so a process that ends vanishes at once.
#pragma once

#include <functional>
#include <string>
#include <thread>

struct fuse;

namespace devsim {

class ProcFs {
public:
    struct Config {
        std::string mountPoint;  // S/root/proc (host view)
        std::string fixtures;    // S/proc
        std::string kprocHost;   // S/root/.devsim/proc (host view)
        std::string kprocLink;   // /.devsim/proc (as the root sees it)
        // Called on the file system's thread after a write that starts with
        // "r" reached rmc/test; the write is answered when it returns.
        std::function<void()> onReset;
    };

    ProcFs() = default;
    ProcFs(const ProcFs&) = delete;
    ProcFs& operator=(const ProcFs&) = delete;
    ~ProcFs();

    // Mounts the file system; requests queue until Start(). Returns 0 or -1
    // with a reason in error.
    [[nodiscard]] int Mount(Config config, std::string& error);
    // Serves requests on a thread of its own.
    void Start();
    // Unmounts and stops serving.
    void Stop();

    // Used by the request handlers.
    const Config& config() const { return config_; }

private:
    Config config_;
    struct fuse* fuse_ = nullptr;
    std::thread thread_;
    bool mounted_ = false;
};

}  // namespace devsim
