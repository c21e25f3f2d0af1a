// Serves a FUSE file system that lays writable fixture files over links into a real procfs.
// Path-based operations go through Resolve, which sorts a path into root, fixture, link or missing
// on every call, so changes on disk show at once. Open files instead carry a host descriptor in
// fi->fh from OpOpen or OpCreate until OpRelease. ProcFs owns the connection: Mount creates it,
// Start runs the loop on a thread of its own, and Stop takes both down. The loop is
// single-threaded, so operations run one at a time. The version macro must precede the FUSE
// headers, which choose their API by it.
#define FUSE_USE_VERSION 35
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util.h"

namespace devsim {

namespace {

// Kernel files outside the device fixtures that ordinary tools read (ps,
// top, free, nproc, ifconfig); served from the real procfs unless a fixture
// of that name exists.
const char* const kGenericEntries[] = {"cpuinfo", "meminfo", "stat",    "uptime",
                                       "loadavg", "version", "filesystems", "net"};

// A path inside this file system; OpWrite compares against it.
const char kResetFile[] = "/rmc/test";

// Works only inside a FUSE callback, where the context is set. The pointer is the ProcFs that
// Mount gave to fuse_new.
ProcFs& Fs() { return *static_cast<ProcFs*>(fuse_get_context()->private_data); }

// Fixture entries can be changed, Link entries can only be read as symlinks, and Root is a made-up
// directory that merges both sources.
enum class Kind { Root, Fixture, Link, Missing };

struct Resolved {
    Kind kind = Kind::Missing;
    std::string real;    // Fixture: the file in S/proc
    std::string target;  // Link: where the link points
};

bool IsNumeric(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool IsGeneric(const std::string& s) {
    for (const char* name : kGenericEntries) {
        if (s == name) {
            return true;
        }
    }
    return false;
}

// The order decides: with a fixture "meminfo", "/meminfo" is that file; without one it becomes a
// link into the real procfs, provided the entry exists there. A name that fits no rule stays
// Missing, even if the real procfs has it.
Resolved Resolve(const char* path) {
    const ProcFs::Config& c = Fs().config();
    Resolved r;
    std::string p(path);
    if (p == "/") {
        r.kind = Kind::Root;
        return r;
    }
    // Fixtures shadow everything else.
    std::string real = c.fixtures + p;
    if (PathExists(real)) {
        r.kind = Kind::Fixture;
        r.real = std::move(real);
        return r;
    }
    std::string first = p.substr(1);
    if (first.find('/') != std::string::npos) {
        // Below a link the kernel resolves through the link's target; only a
        // missing fixture directory gets here.
        return r;
    }
    // self and thread-self depend on who asks, so a check from this process would say nothing
    // about the caller; they are always offered. Pids and kernel files must exist at this moment.
    bool live = first == "self" || first == "thread-self" ||
                ((IsNumeric(first) || IsGeneric(first)) && PathExists(c.kprocHost + "/" + first));
    if (live) {
        r.kind = Kind::Link;
        // The check above uses kprocHost, the path as this process sees it. The link text uses
        // kprocLink, because the kernel resolves it on behalf of the process that reads the link.
        r.target = c.kprocLink + "/" + first;
    }
    return r;
}

// The path a new fixture takes: only inside the fixture tree.
int FixturePathForNew(const char* path, std::string& real) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    Resolved r = Resolve(parent.c_str());
    if (r.kind != Kind::Root && r.kind != Kind::Fixture) {
        return -ENOENT;
    }
    real = Fs().config().fixtures + p;
    return 0;
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    // An open file is asked through its descriptor, which still works after the fixture has been
    // unlinked or renamed.
    if (fi != nullptr && fi->fh != 0) {
        return fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : -errno;
    }
    Resolved r = Resolve(path);
    switch (r.kind) {
        case Kind::Root:
            // The root's attributes are invented rather than taken from the fixture directory.
            // Fields not set here read as zero.
            memset(st, 0, sizeof *st);
            st->st_mode = S_IFDIR | 0555;
            st->st_nlink = 2;
            return 0;
        case Kind::Fixture:
            // lstat reports a fixture that is a symlink as a link, and OpReadlink then supplies
            // its target.
            return lstat(r.real.c_str(), st) == 0 ? 0 : -errno;
        case Kind::Link:
            memset(st, 0, sizeof *st);
            st->st_mode = S_IFLNK | 0777;
            st->st_nlink = 1;
            // A symlink's size is the length of its target, and some readers size their buffer by
            // it.
            st->st_size = static_cast<off_t>(r.target.size());
            return 0;
        case Kind::Missing:
            break;
    }
    return -ENOENT;
}

int OpReadlink(const char* path, char* buf, size_t size) {
    if (size == 0) {
        return -EINVAL;
    }
    Resolved r = Resolve(path);
    if (r.kind == Kind::Link) {
        snprintf(buf, size, "%s", r.target.c_str());
        return 0;
    }
    if (r.kind == Kind::Fixture) {
        // readlink does not terminate its result, so one byte is held back for the zero. It fails
        // with EINVAL when the fixture is not a symlink, and that is passed on.
        ssize_t n = readlink(r.real.c_str(), buf, size - 1);
        if (n < 0) {
            return -errno;
        }
        buf[n] = '\0';
        return 0;
    }
    return r.kind == Kind::Root ? -EINVAL : -ENOENT;
}

// The name handed to each is valid only during that call, so a callback that keeps it must copy
// it. A directory that cannot be opened counts as empty.
void ListDir(const std::string& dir, const std::function<void(const char*)>& each) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            each(e->d_name);
        }
    }
    closedir(d);
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    Resolved r = Resolve(path);
    if (r.kind == Kind::Fixture) {
        struct stat st {};
        if (stat(r.real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return -ENOTDIR;
        }
        // Offset 0 tells libfuse that the whole directory is delivered in one call, which is why
        // the offset parameter is unused. Only names are passed; attributes come from OpGetattr.
        filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        ListDir(r.real, [&](const char* name) {
            filler(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        });
        return 0;
    }
    if (r.kind != Kind::Root) {
        return r.kind == Kind::Link ? -ENOTDIR : -ENOENT;
    }
    const ProcFs::Config& c = Fs().config();
    // The set drops duplicates: a fixture "meminfo" and the real one appear as a single entry.
    std::set<std::string> names;
    ListDir(c.fixtures, [&](const char* name) { names.insert(name); });
    ListDir(c.kprocHost, [&](const char* name) {
        std::string n(name);
        // The same filter as in Resolve. If the two differed, listed names could fail to open or
        // existing ones stay hidden.
        if (IsNumeric(n) || IsGeneric(n)) {
            names.insert(n);
        }
    });
    names.insert("self");
    names.insert("thread-self");
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& n : names) {
        filler(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// Only fixtures can be opened here. For a link the kernel reads the target and opens that, so the
// data of live entries does not pass through this process.
int OpOpen(const char* path, struct fuse_file_info* fi) {
    Resolved r = Resolve(path);
    if (r.kind == Kind::Root) {
        return -EISDIR;
    }
    if (r.kind != Kind::Fixture) {
        return -ENOENT;
    }
    // The caller's access mode and other flags carry over to the host file, apart from O_NOFOLLOW.
    // Close-on-exec keeps the descriptor from leaking into programs started later.
    int fd = open(r.real.c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    // Direct I/O sends reads and writes here instead of to the page cache, so a reader gets the
    // current content of the fixture.
    fi->direct_io = 1;
    return 0;
}

int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    std::string real;
    int rc = FixturePathForNew(path, real);
    if (rc != 0) {
        return rc;
    }
    // The file is created and opened in one step, and the handle is then used just like one from
    // OpOpen.
    int fd = open(real.c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

// pread takes its own offset and leaves the file position alone. A return of 0 means end of file.
int OpRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int OpWrite(const char* path, const char* buf, size_t size, off_t off,
            struct fuse_file_info* fi) {
    ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
    if (n < 0) {
        return -errno;
    }
    // Only the first byte of a write counts: "r" and "reset" both trigger, "x" is just stored. The
    // size test guards the access to buf[0], and a failed write has already returned above.
    if (size > 0 && buf[0] == 'r' && strcmp(path, kResetFile) == 0) {
        // The byte is stored before the device goes down.
        fsync(static_cast<int>(fi->fh));
        const ProcFs::Config& c = Fs().config();
        // The callback runs on the loop's thread before the write is answered, so the writer and
        // other requests wait until it returns.
        if (c.onReset) {
            c.onReset();
        }
    }
    return static_cast<int>(n);
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi != nullptr && fi->fh != 0) {
        return ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
    }
    // Without a handle the path decides: a missing entry gives ENOENT, while the root and live
    // links give EPERM. The other changing operations use the same mapping.
    Resolved r = Resolve(path);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    return truncate(r.real.c_str(), size) == 0 ? 0 : -errno;
}

// Called once per open file, after its last descriptor is closed, so it closes exactly what OpOpen
// or OpCreate opened.
int OpRelease(const char*, struct fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int OpFsync(const char*, int datasync, struct fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return (datasync != 0 ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

int OpMkdir(const char* path, mode_t mode) {
    std::string real;
    int rc = FixturePathForNew(path, real);
    if (rc != 0) {
        return rc;
    }
    return mkdir(real.c_str(), mode) == 0 ? 0 : -errno;
}

// The system call is a template argument, so each instance is a plain function with the signature
// the FUSE table expects. It serves unlink and rmdir, which differ only in that call.
template <int (*Fn)(const char*)>
int OnFixture(const char* path) {
    Resolved r = Resolve(path);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    return Fn(r.real.c_str()) == 0 ? 0 : -errno;
}

int OpRename(const char* from, const char* to, unsigned int flags) {
    // Nonzero flags ask for an exchange or for no replacement. A plain rename would ignore them,
    // so they are refused.
    if (flags != 0) {
        return -EINVAL;
    }
    Resolved r = Resolve(from);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    std::string real;
    int rc = FixturePathForNew(to, real);
    if (rc != 0) {
        return rc;
    }
    return rename(r.real.c_str(), real.c_str()) == 0 ? 0 : -errno;
}

// target is stored as given and may point anywhere, even at nothing; only path has to lie in the
// fixture tree.
int OpSymlink(const char* target, const char* path) {
    std::string real;
    int rc = FixturePathForNew(path, real);
    if (rc != 0) {
        return rc;
    }
    return symlink(target, real.c_str()) == 0 ? 0 : -errno;
}

int OpChmod(const char* path, mode_t mode, struct fuse_file_info*) {
    Resolved r = Resolve(path);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    return chmod(r.real.c_str(), mode) == 0 ? 0 : -errno;
}

int OpChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
    Resolved r = Resolve(path);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    // lchown changes a symlink fixture itself and not the file it points to.
    return lchown(r.real.c_str(), uid, gid) == 0 ? 0 : -errno;
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
    Resolved r = Resolve(path);
    if (r.kind != Kind::Fixture) {
        return r.kind == Kind::Missing ? -ENOENT : -EPERM;
    }
    // tv is passed through unchanged, so the special values for "now" and "leave as is" keep their
    // meaning.
    return utimensat(AT_FDCWD, r.real.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// The requested mode is ignored and only existence is answered. A lack of permission shows up when
// the actual operation fails.
int OpAccess(const char* path, int) {
    return Resolve(path).kind == Kind::Missing ? -ENOENT : 0;
}

int OpStatfs(const char*, struct statvfs* st) {
    // Reports the file system that holds the fixtures, since new data goes there.
    return statvfs(Fs().config().fixtures.c_str(), st) == 0 ? 0 : -errno;
}

void* OpInit(struct fuse_conn_info*, struct fuse_config* cfg) {
    // No caching at all: a process that ends must vanish at once, and a
    // fixture written by the test must be read as it is now.
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // Unlinking an open fixture removes it instead of renaming it away.
    cfg->hard_remove = 1;
    // libfuse takes this return value as the private data from here on, so anything else would
    // break Fs().
    return fuse_get_context()->private_data;
}

fuse_operations MakeOps() {
    // Entries left null are answered by libfuse with ENOSYS; hard links are one example.
    fuse_operations ops {};
    ops.getattr = OpGetattr;
    ops.readlink = OpReadlink;
    ops.mkdir = OpMkdir;
    ops.unlink = OnFixture<unlink>;
    ops.rmdir = OnFixture<rmdir>;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.chmod = OpChmod;
    ops.chown = OpChown;
    ops.truncate = OpTruncate;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.statfs = OpStatfs;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.readdir = OpReaddir;
    ops.init = OpInit;
    ops.access = OpAccess;
    ops.create = OpCreate;
    ops.utimens = OpUtimens;
    return ops;
}

}  // namespace

// Stop does nothing if it already ran. It must run before the members go, since destroying a
// joinable std::thread terminates the program.
ProcFs::~ProcFs() { Stop(); }

// Returns 0, or -1 with a message and nothing left mounted. The callbacks keep a pointer to this
// object, so it must stay at its address until Stop. Requests to the new mount wait until Start
// runs the loop, so the calling thread should not touch the mount in between.
int ProcFs::Mount(Config config, std::string& error) {
    config_ = std::move(config);
    static const fuse_operations ops = MakeOps();
    // By default only the mounting user may use a FUSE mount; allow_other opens it to processes
    // running under other users.
    const char* argv[] = {"devsim", "-o", "allow_other,fsname=devsim-proc,subtype=devsim"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    if (fuse_ == nullptr) {
        error = "cannot create the /proc file system";
        return -1;
    }
    if (fuse_mount(fuse_, config_.mountPoint.c_str()) != 0) {
        error = "cannot mount the /proc file system on " + config_.mountPoint;
        fuse_destroy(fuse_);
        // Clearing the pointer turns later calls of Start and Stop into no-ops.
        fuse_ = nullptr;
        return -1;
    }
    mounted_ = true;
    // Programs in the sandbox must not inherit the connection.
    int fd = fuse_session_fd(fuse_get_session(fuse_));
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return 0;
}

// Does nothing without a successful Mount or when the loop already runs, so a repeated call is
// harmless.
void ProcFs::Start() {
    if (fuse_ != nullptr && !thread_.joinable()) {
        thread_ = std::thread([this] { (void)fuse_loop(fuse_); });
    }
}

// Must not be called from a FUSE callback such as onReset: those run on the loop's thread, which
// would then wait for itself.
void ProcFs::Stop() {
    if (fuse_ == nullptr) {
        return;
    }
    if (mounted_) {
        // Detaching the mount aborts the connection: the loop's pending read
        // fails and the loop ends. Its descriptor is closed only after that.
        umount2(config_.mountPoint.c_str(), MNT_DETACH);
    }
    if (thread_.joinable()) {
        // The loop uses fuse_ until it ends, so the join has to come before the unmount and
        // destroy below.
        thread_.join();
    }
    if (mounted_) {
        fuse_unmount(fuse_);
        mounted_ = false;
    }
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

}  // namespace devsim
