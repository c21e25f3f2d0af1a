// Loaded into the programs of a device root (LD_PRELOAD) so that the
// updater's own flash tools find NAND MTD devices where the root has only
// regular files: a file /dev/mtdN reads as a character device, and the MTD
// requests the tools make are answered from the file (erase fills 0xFF).
// Each erase is appended to the stand-ins' record as "mtd_erase DEV START
// LENGTH". Only the updater's processes are served (its installed path, its
// working copy and the package's updater); the device-tool stand-ins keep
// their own file backend.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kEraseSize = 0x20000;
constexpr uint32_t kPageSize = 2048;
constexpr char kCalls[] = "/.devsim/calls.log";

// The symbol behind fstat in this build (a 32-bit build with 64-bit file
// offsets calls fstat64).
#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
constexpr char kFstatSymbol[] = "fstat64";
#else
constexpr char kFstatSymbol[] = "fstat";
#endif

using FstatFn = int (*)(int, struct stat*);

FstatFn RealFstat() {
    static const auto real = reinterpret_cast<FstatFn>(dlsym(RTLD_NEXT, kFstatSymbol));
    return real;
}

bool Active() {
    static const bool active = [] {
        char exe[512];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            return false;
        }
        exe[n] = '\0';
        for (const char* updater : {"/usr/sbin/update", "/tmp/memupdate", "/tmp/busybox"}) {
            if (strcmp(exe, updater) == 0) {
                return true;
            }
        }
        return false;
    }();
    return active;
}

// The device path of fd when it is a regular file standing in for /dev/mtdN.
bool SimulatedMtd(int fd, std::string* path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[256];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    if (strncmp(target, "/dev/mtd", 8) != 0 || strchr(target + 8, '/') != nullptr) {
        return false;
    }
    struct stat st {};
    if (RealFstat() == nullptr || RealFstat()(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *path = target;
    return true;
}

off_t FileSize(int fd) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, here, SEEK_SET);
    return end;
}

void Record(const std::string& dev, uint32_t start, uint32_t length) {
    int fd = open(kCalls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    char line[320];
    int len = snprintf(line, sizeof line, "mtd_erase '%s' '%u' '%u'\n", dev.c_str(), start, length);
    if (len > 0) {
        (void)!write(fd, line, static_cast<size_t>(len));
    }
    close(fd);
}

int Answer(int fd, const std::string& dev, unsigned long request, void* arg) {
    const off_t size = FileSize(fd);
    switch (request) {
        case MEMGETINFO: {
            mtd_info_user info{};
            info.type = MTD_NANDFLASH;
            info.flags = MTD_CAP_NANDFLASH;
            info.size = static_cast<uint32_t>(size);
            info.erasesize = kEraseSize;
            info.writesize = kPageSize;
            info.oobsize = 64;
            memcpy(arg, &info, sizeof info);
            return 0;
        }
        case MEMGETBADBLOCK:
            return 0;
        case MEMUNLOCK:
            return 0;
        case MEMERASE: {
            erase_info_user e{};
            memcpy(&e, arg, sizeof e);
            if (off_t{e.start} + off_t{e.length} > size) {
                errno = EINVAL;
                return -1;
            }
            std::string ff(e.length, '\xFF');
            if (pwrite(fd, ff.data(), ff.size(), e.start) != static_cast<ssize_t>(ff.size())) {
                return -1;
            }
            Record(dev, e.start, e.length);
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
    }
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    std::string dev;
    if (Active() && SimulatedMtd(fd, &dev)) {
        return Answer(fd, dev, request, arg);
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const auto realIoctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return realIoctl(fd, request, arg);
}

int fstat(int fd, struct stat* st) {
    int r = RealFstat()(fd, st);
    std::string dev;
    if (r == 0 && Active() && SimulatedMtd(fd, &dev)) {
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    }
    return r;
}

}  // extern "C"
