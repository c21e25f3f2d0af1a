#include "rootfs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include "util.h"

extern char** environ;

namespace devsim {

namespace {

#ifndef DEVSIM_BUSYBOX
// A build may override this, but only with a string literal, because the error messages join it to
// their text at compile time.
#define DEVSIM_BUSYBOX "/bin/busybox"
#endif
#ifndef DEVSIM_STANDIN_PATH
#error "DEVSIM_STANDIN_PATH must name the built stand-in program"
#endif

// Host directories (or merged-usr links) that hold shared libraries.
const char* const kLibraryPaths[] = {"/lib",     "/lib32",     "/lib64",     "/libx32",
                                     "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libx32"};
// Host files and directories bound read-only when present: the loader cache
// and what running armhf programs under emulation needs.
const char* const kOptionalHostPaths[] = {"/etc/ld.so.cache", "/usr/bin/qemu-arm-static",
                                          "/usr/arm-linux-gnueabihf"};
// PrepareLayout makes an empty file for each of these the host has, and MountRoot binds the node
// over it, writable.
const char* const kHostDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom",
                                    "/dev/random", "/dev/tty"};

// The path starts with a slash and is appended to the root as it stands. The mode goes only to a
// directory that PrepareLayout itself created.
struct DirSpec {
    const char* path;
    mode_t mode;
};
// Later steps rely on parents that appear here only implicitly: /dev comes with /dev/shm and must
// exist before kDevLinks are made, and /.devsim must exist before busybox is installed. The last
// entry has to match kKprocInRoot.
const DirSpec kDirs[] = {
    {"/bin", 0755},         {"/sbin", 0755},         {"/usr/bin", 0755},
    {"/usr/sbin", 0755},    {"/tmp", 01777},         {"/var/log", 0755},
    {"/var/runtime/log", 0755}, {"/var/tmp", 01777}, {"/program", 0755},
    {"/dev/shm", 01777},    {"/etc", 0755},          {"/proc", 0555},
    {"/sys", 0555},         {"/root", 0700},         {"/mnt", 0755},
    {"/.devsim/fail", 0755}, {"/.devsim/target", 0755}, {"/.devsim/loaded", 0755},
    {"/.devsim/proc", 0555},
};

// The text is the file's content in kEtcFiles but the link's target in kDevLinks.
struct FileSpec {
    const char* path;
    const char* text;
};
const FileSpec kEtcFiles[] = {
    {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
    {"/etc/group", "root:x:0:\n"},
    {"/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n"},
};
// The targets are absolute, so they resolve through the /proc of the process that follows them;
// inside the root that is the sandbox's own.
const FileSpec kDevLinks[] = {
    {"/dev/fd", "/proc/self/fd"},
    {"/dev/stdin", "/proc/self/fd/0"},
    {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"},
};
// Fixtures every device has: the reset control file must exist to be
// opened for writing, and the cache-drop file takes writes.
const char* const kDefaultFixtures[] = {"/rmc/test", "/sys/vm/drop_caches"};

// Takes a positive errno value, so callers pass -rc for helpers that return a negative one.
std::string Err(const std::string& what, int err) { return what + ": " + strerror(err); }

// Runs argv and returns its standard output; nullopt on failure.
std::optional<std::string> Capture(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy placed on its
    // standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading: while it stays open, the pipe never
    // reports end of file and the loop below would not finish.
    writeEnd.Reset();
    if (rc != 0) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output of a command that exited with an error or died from a signal is dropped, so a caller
    // does not act on a partial list.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

// The real busybox goes to /.devsim/busybox with its applet links pointing
// there; /bin/busybox is the stand-ins' dispatcher (StandinPlaces), which
// serves the device's flash applets and passes everything else on.
int InstallBusybox(const SandboxPaths& p, std::string& error) {
    std::string target = p.root + kRealBusyboxInRoot;
    // An existing binary ends the step here, so applet links are made only in a run that also
    // installs the binary.
    if (PathExists(target)) {
        return 0;
    }
    std::optional<std::string> binary = ReadWholeFile(DEVSIM_BUSYBOX);
    if (!binary) {
        error = Err("cannot read " DEVSIM_BUSYBOX, errno);
        return -1;
    }
    // The edit changes the copy in memory, not the host's file. A name that could not be renamed
    // only causes a warning, and the installation goes on.
    if (HideApplets(*binary) != static_cast<int>(HiddenApplets().size())) {
        fprintf(stderr, "devsim: warning: this busybox keeps its own applets of the device "
                        "tools; they will not reach the stand-ins\n");
    }
    // Writing under another name and renaming means the target appears only when complete, which
    // the existence check above depends on.
    std::string tmp = target + ".new";
    int rc = WriteWholeFile(tmp, *binary, 0755);
    if (rc != 0 || rename(tmp.c_str(), target.c_str()) != 0) {
        error = Err("cannot install " + target, rc != 0 ? -rc : errno);
        return -1;
    }
    // The list comes from the host's unedited binary, so hidden applets still appear under their
    // original names and have to be filtered out below.
    std::optional<std::string> list = Capture({DEVSIM_BUSYBOX, "--list-full"});
    if (!list) {
        error = "cannot list the applets of " DEVSIM_BUSYBOX;
        return -1;
    }
    size_t pos = 0;
    while (pos < list->size()) {
        size_t end = list->find('\n', pos);
        if (end == std::string::npos) {
            end = list->size();
        }
        std::string rel = list->substr(pos, end - pos);
        pos = end + 1;
        // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole line is the
        // name.
        std::string name = rel.substr(rel.rfind('/') + 1);
        bool hidden = false;
        for (const std::string& h : HiddenApplets()) {
            hidden = hidden || h == name;
        }
        if (rel.empty() || name == "busybox" || hidden) {
            continue;
        }
        std::string link = p.root + "/" + rel;
        if (MakeDirs(link.substr(0, link.rfind('/'))) != 0) {
            continue;
        }
        // EEXIST counts as success, so a program or link that a test put there stays.
        if (symlink(kRealBusyboxInRoot, link.c_str()) != 0 && errno != EEXIST) {
            error = Err("cannot link " + link, errno);
            return -1;
        }
    }
    return 0;
}

// Copies the same program to every place, so the copies differ only in path. A place that is
// already filled is left alone, which lets a test supply its own tool.
int InstallStandins(const SandboxPaths& p, std::string& error) {
    for (const StandinPlace& s : StandinPlaces()) {
        std::string target = p.root + s.path;
        if (PathExists(target)) {
            continue;
        }
        int rc = CopyFile(DEVSIM_STANDIN_PATH, target, 0755);
        if (rc != 0) {
            error = Err("cannot install the stand-in " + target, -rc);
            return -1;
        }
    }
    return 0;
}

// Makes an empty mount point of the same kind as host (directory or file).
int MakeMountPoint(const std::string& point, bool directory) {
    // A directory can only be bound on a directory, and a file or device node only on a
    // non-directory, so nodes get an empty regular file.
    if (directory) {
        return MakeDirs(point);
    }
    int rc = MakeDirs(point.substr(0, point.rfind('/')));
    if (rc != 0) {
        return rc;
    }
    return WriteFileIfMissing(point, "", 0644);
}

// Refuses a path in the root that passes through a symbolic link: a link
// could lead the mount out of the root.
int CheckNoLinks(const std::string& root, const std::string& inRoot, std::string& error) {
    std::string partial = root;
    // Starts after the leading slash and adds one component per pass. For "/a//b" it checks root/a
    // and then root/a/b; the empty piece between the slashes fails the next > pos test.
    size_t pos = 1;
    while (pos <= inRoot.size()) {
        size_t next = inRoot.find('/', pos);
        if (next == std::string::npos) {
            next = inRoot.size();
        }
        if (next > pos) {
            partial += "/" + inRoot.substr(pos, next - pos);
            struct stat st {};
            // lstat looks at the component itself, where stat would follow a link and hide it. A
            // missing component ends the walk, since nothing below it exists yet.
            if (lstat(partial.c_str(), &st) != 0) {
                return 0;
            }
            if (S_ISLNK(st.st_mode)) {
                error = "the root path " + inRoot + " passes through a symbolic link";
                return -1;
            }
        }
        pos = next + 1;
    }
    return 0;
}

// A new bind mount does not take MS_RDONLY, so a read-only bind needs two calls: the bind, then a
// remount of the target. MS_REC brings along the mounts below the source.
int Bind(const std::string& source, const std::string& target, bool writable,
         std::string& error) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = Err("cannot bind " + source + " on " + target, errno);
        return -1;
    }
    if (writable) {
        return 0;
    }
    // A read-only remount must repeat the flags the source mount carries.
    struct statvfs sv {};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    // After the bind, the target reports the source mount's flags. A nosuid,nodev source, for
    // example, adds MS_NOSUID and MS_NODEV to the remount; leaving out a flag that is locked in
    // this namespace would make the kernel refuse it.
    if (statvfs(target.c_str(), &sv) == 0) {
        if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
        if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
        if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    }
    if (mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
        error = Err("cannot make " + target + " read-only", errno);
        return -1;
    }
    return 0;
}

}  // namespace

// Only joins strings and creates nothing. For dir "/tmp/s", kproc becomes
// "/tmp/s/root/.devsim/proc".
SandboxPaths MakeSandboxPaths(const std::string& dir) {
    SandboxPaths p;
    p.dir = dir;
    p.root = dir + "/root";
    p.fixtures = dir + "/proc";
    p.state = p.root + "/.devsim";
    p.kproc = p.root + kKprocInRoot;
    p.result = dir + "/result";
    p.hostLog = dir + "/host.log";
    return p;
}

// Returns an empty list when devDir cannot be opened, so a host without such nodes is no error.
std::vector<BindSpec> FlashNodeBinds(const std::string& devDir) {
    static const std::regex kFlashNode(R"((mtd[0-9]+(ro)?|ubi[0-9]+(_[0-9]+)?|mmcblk[0-9]+(p[0-9]+)?))");
    std::vector<BindSpec> binds;
    DIR* d = opendir(devDir.c_str());
    if (d == nullptr) {
        return binds;
    }
    while (const struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st {};
        std::string path = devDir + "/" + name;
        // regex_match has to cover the whole name: mtd0ro and mmcblk0p1 pass, while mtdblock0 and
        // ubi_ctrl do not. stat follows links, so a link to a device node counts as well.
        if (std::regex_match(name, kFlashNode) && stat(path.c_str(), &st) == 0 &&
            (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
            // The target is under /dev even when devDir is another directory.
            binds.push_back(BindSpec{path, "/dev/" + name, true});
        }
    }
    closedir(d);
    // readdir gives no fixed order. Sorting compares text, so mtd10 comes before mtd2.
    std::sort(binds.begin(), binds.end(),
              [](const BindSpec& a, const BindSpec& b) { return a.target < b.target; });
    return binds;
}

// The list is built at the first call and lives until the program exits, so callers may keep the
// reference.
const std::vector<StandinPlace>& StandinPlaces() {
    static const std::vector<StandinPlace> places = {
        {"nandwrite", "/usr/sbin/nandwrite"},
        {"nandwrite_mboot", "/usr/sbin/nandwrite_mboot"},
        {"ubiupdatevol", "/usr/sbin/ubiupdatevol"},
        {"mmcwrite", "/usr/bin/mmcwrite"},
        {"loadtools", "/usr/bin/loadtools"},
        {"flash_tool", "/usr/bin/flash_tool"},
        {"mt", "/usr/bin/mt"},
        {"pg_ctl", "/usr/bin/pg_ctl"},
        {"busybox", "/bin/busybox"},
    };
    return places;
}

// A name added here must not be empty, because HideApplets changes its last letter. InstallBusybox
// also makes no link for it.
const std::vector<std::string>& HiddenApplets() {
    // Debian's busybox has a tape-control applet "mt"; the device's "mt" is
    // its board agent control, which the shell must find on PATH.
    static const std::vector<std::string> names = {"mt"};
    return names;
}

// Edits the binary in place and keeps its length, so no offset inside it moves. A name that fails
// one of the checks is left as it is and not counted.
int HideApplets(std::string& binary) {
    int renamed = 0;
    for (const std::string& name : HiddenApplets()) {
        // The applet names are one block of NUL-terminated, sorted names.
        std::string needle = std::string(1, '\0') + name + std::string(1, '\0');
        size_t at = binary.find(needle);
        // The NULs on both sides keep "mt" from matching the end of "fmt". With two matches there
        // is no telling which one is the table, so neither is touched.
        if (at == std::string::npos || binary.find(needle, at + 1) != std::string::npos) {
            continue;
        }
        // at is the NUL that ends the previous name, so the search for that name's start begins
        // one byte before it.
        size_t prevStart = binary.rfind('\0', at - 1);
        size_t nextEnd = binary.find('\0', at + needle.size());
        if (prevStart == std::string::npos || nextEnd == std::string::npos) {
            continue;
        }
        std::string prev = binary.substr(prevStart + 1, at - prevStart - 1);
        std::string next = binary.substr(at + needle.size(), nextEnd - at - needle.size());
        // The last letter moved up by one: same length, and still between
        // its neighbours, so the table stays sorted for the applet search.
        std::string renamedName = name;
        renamedName.back() = static_cast<char>(renamedName.back() + 1);
        // With neighbours "mpstat" and "mv", "mt" becomes "mu", which sorts between them. If the
        // next name were already "mu", the strict comparison would fail and the name would stay.
        if (!(prev < renamedName && renamedName < next)) {
            continue;
        }
        binary.replace(at + 1, name.size(), renamedName);
        ++renamed;
    }
    return renamed;
}

int PrepareLayout(const SandboxPaths& p, std::string& error) {
    for (const std::string& d : {p.dir, p.root, p.fixtures}) {
        int rc = MakeDirs(d);
        if (rc != 0) {
            error = Err("cannot create " + d, -rc);
            return -1;
        }
    }
    for (const DirSpec& d : kDirs) {
        std::string path = p.root + d.path;
        // Has to be asked before MakeDirs, after which a new directory and one prepared by a test
        // look alike.
        bool existed = PathExists(path);
        int rc = MakeDirs(path, 0755);
        if (rc != 0) {
            error = Err("cannot create " + path, -rc);
            return -1;
        }
        if (!existed) {
            // chmod is not subject to the umask, so modes such as 01777 arrive complete with the
            // sticky bit.
            chmod(path.c_str(), d.mode);
        }
    }
    for (const FileSpec& f : kEtcFiles) {
        int rc = WriteFileIfMissing(p.root + f.path, f.text);
        if (rc != 0) {
            error = Err(std::string("cannot write ") + f.path, -rc);
            return -1;
        }
    }
    for (const FileSpec& l : kDevLinks) {
        std::string link = p.root + l.path;
        if (symlink(l.text, link.c_str()) != 0 && errno != EEXIST) {
            error = Err("cannot link " + link, errno);
            return -1;
        }
    }
    for (const char* dev : kHostDevices) {
        if (PathExists(dev) && MakeMountPoint(p.root + dev, false) != 0) {
            error = Err(std::string("cannot create the mount point of ") + dev, errno);
            return -1;
        }
    }
    for (const char* fixture : kDefaultFixtures) {
        // These go under the fixtures and not the root, because /proc is served from there:
        // "/sys/vm/drop_caches" is seen as /proc/sys/vm/drop_caches.
        std::string path = p.fixtures + fixture;
        int rc = MakeDirs(path.substr(0, path.rfind('/')));
        if (rc == 0) {
            rc = WriteFileIfMissing(path, "");
        }
        if (rc != 0) {
            error = Err("cannot create the fixture " + path, -rc);
            return -1;
        }
    }
    for (const char* lib : kLibraryPaths) {
        struct stat st {};
        // lstat tells a merged-usr link from a directory. A host /lib that links to usr/lib is
        // recreated as the same link, and only real directories become mount points.
        if (lstat(lib, &st) != 0) {
            continue;
        }
        std::string inRoot = p.root + lib;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminating NUL, so one byte of the buffer is held back for it.
            ssize_t n = readlink(lib, target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                if (symlink(target, inRoot.c_str()) != 0 && errno != EEXIST) {
                    error = Err("cannot link " + inRoot, errno);
                    return -1;
                }
            }
        } else if (S_ISDIR(st.st_mode) && MakeDirs(inRoot) != 0) {
            error = Err("cannot create " + inRoot, errno);
            return -1;
        }
    }
    for (const char* host : kOptionalHostPaths) {
        struct stat st {};
        if (stat(host, &st) == 0 && MakeMountPoint(p.root + host, S_ISDIR(st.st_mode)) != 0) {
            error = Err(std::string("cannot create the mount point of ") + host, errno);
            return -1;
        }
    }
    if (InstallBusybox(p, error) != 0 || InstallStandins(p, error) != 0) {
        return -1;
    }
    return 0;
}

int MountRoot(const SandboxPaths& p, const Options& o, std::string& error) {
    for (const char* lib : kLibraryPaths) {
        struct stat st {};
        // Links were copied by PrepareLayout and lead to the bound directories inside the root.
        // Binding on one would make mount follow it.
        if (lstat(lib, &st) == 0 && S_ISDIR(st.st_mode) &&
            Bind(lib, p.root + lib, false, error) != 0) {
            return -1;
        }
    }
    for (const char* host : kOptionalHostPaths) {
        if (PathExists(host) && PathExists(p.root + host) &&
            Bind(host, p.root + host, false, error) != 0) {
            return -1;
        }
    }
    for (const char* dev : kHostDevices) {
        if (PathExists(dev) && PathExists(p.root + dev) && Bind(dev, p.root + dev, true, error) != 0) {
            return -1;
        }
    }
    // Parents before children, so that a bind inside another one stays visible.
    std::vector<BindSpec> binds = o.binds;
    // Depth is the number of slashes, so /a (1) comes before /a/b (2). The stable sort keeps the
    // given order at equal depth, so of two binds on one target the later one is on top.
    std::stable_sort(binds.begin(), binds.end(), [](const BindSpec& a, const BindSpec& b) {
        return std::count(a.target.begin(), a.target.end(), '/') <
               std::count(b.target.begin(), b.target.end(), '/');
    });
    for (const BindSpec& b : binds) {
        struct stat st {};
        if (stat(b.source.c_str(), &st) != 0) {
            error = Err("cannot bind " + b.source, errno);
            return -1;
        }
        // Checked for each bind just before its mount point is made, because earlier binds change
        // what the path passes through.
        if (CheckNoLinks(p.root, b.target, error) != 0) {
            return -1;
        }
        std::string point = p.root + b.target;
        // When an earlier bind covers the parent directory, a missing mount point is created in
        // that bind's source.
        if (MakeMountPoint(point, S_ISDIR(st.st_mode)) != 0) {
            error = Err("cannot create the mount point " + point, errno);
            return -1;
        }
        if (Bind(b.source, point, b.writable, error) != 0) {
            return -1;
        }
    }
    // Mounted after the binds and in the given order, so a tmpfs covers a bind at the same path.
    for (const std::string& t : o.tmpfs) {
        if (CheckNoLinks(p.root, t, error) != 0) {
            return -1;
        }
        std::string point = p.root + t;
        if (MakeDirs(point) != 0) {
            error = Err("cannot create " + point, errno);
            return -1;
        }
        struct stat st {};
        stat(point.c_str(), &st);
        char data[32];
        // A tmpfs starts with its own default mode, so the covered directory's is carried over:
        // 0755 gives "mode=755" and /tmp keeps "mode=1777".
        snprintf(data, sizeof data, "mode=%o", st.st_mode & 07777);
        if (mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data) != 0) {
            error = Err("cannot mount a tmpfs on " + point, errno);
            return -1;
        }
    }
    return 0;
}

}  // namespace devsim
