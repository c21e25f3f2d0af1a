#include "common/system.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/result.h"
#include "common/runner.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Process-wide: the seam to the device, replaced only by tests and tools.
std::atomic<System*> g_current{nullptr};

// Reads the first line (at most 255 characters) of a /proc file. Returns
// false when the file cannot be read or is empty.
bool ReadFirstLine(const std::string& path, char (&line)[256]) {
    UniqueFile f(fopen(path.c_str(), "re"));
    return f && fgets(line, sizeof line, f.get()) != nullptr;
}

}  // namespace

int System::RunShell(const char* command) { return RunShellCommand(command); }

int System::RunArgv(const char* command) { return RunArgvCommand(command); }

bool System::ReadPipeLine(const char* command, char* line, size_t size) {
    // Closing the pipe waits for the command, so the call lasts until the pipeline ends although
    // one line is read.
    UniquePipe p(popen(command, "re"));
    return p && fgets(line, static_cast<int>(size), p.get()) != nullptr;
}

int System::ReadBoardType(char (&buf)[kBoardTypeSize]) {
    char line[256];
    if (!ReadFirstLine(Path("/proc/board_type"), line)) {
        snprintf(buf, sizeof buf, "%s", "Unknown");
        return kProbeNotFound;
    }
    // The last character is the line end, or lost when there is none.
    size_t len = strlen(line);
    if (len > 0) {
        line[len - 1] = '\0';
    }
    snprintf(buf, sizeof buf, "%.127s", line);
    return kProbeFound;
}

int System::ProbeCmdline(const char* word) {
    char line[256];
    if (!ReadFirstLine(Path("/proc/cmdline"), line)) {
        return kProbeNotFound;
    }
    return strstr(line, word) != nullptr ? kProbeFound : kProbeNotFound;
}

int System::IsUbiRuntimeMounted() {
    UniqueFile f(fopen(Path("/proc/mounts").c_str(), "re"));
    if (!f) {
        UPDATE_LogPrint("fopen /proc/mounts is error \r\n");
        return kProbeNotFound;
    }
    char piece[50];
    while (fgets(piece, sizeof piece, f.get()) != nullptr) {
        if (strstr(piece, "ubi1_0 /var/runtime") != nullptr) {
            return kProbeFound;
        }
    }
    return kProbeNotFound;
}

int System::QueryMiscPart(MiscPartQuery* q) {
    UniqueFd dev(open(Path(kMiscDevice).c_str(), O_RDWR | O_CLOEXEC));
    if (!dev.ok()) {
        UPDATE_LogPrint("open %s failed\n", kMiscDevice);
        return kFailed;
    }
    if (Ioctl(dev.get(), kMiscPartIoctl, q) != 0) {
        UPDATE_LogPrint("Failed to get %s part index\n", q->Name);
        return kFailed;
    }
    return 0;
}

int System::Ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

bool System::IsCharDevice(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

int System::FileSystemType(const char* path, unsigned long* type) {
    struct statfs st {};
    if (statfs(path, &st) != 0) {
        return kFailed;
    }
    *type = static_cast<unsigned long>(st.f_type);
    return 0;
}

int System::FreeSpace(const char* path, uint64_t* bytes) {
    struct statvfs st {};
    if (statvfs(path, &st) != 0) {
        return kFailed;
    }
    *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return 0;
}

void System::Sleep(unsigned seconds) { sleep(seconds); }

void System::SleepMicroseconds(unsigned microseconds) { usleep(microseconds); }

bool System::CommandsTakeEffect() { return true; }

std::string System::Path(const char* devicePath) { return devicePath; }

System& DeviceSystem() {
    // Process-wide: the device itself, stateless.
    static System device;
    return device;
}

System& CurrentSystem() {
    // Acquire pairs with the exchange in ReplaceSystem: a thread that sees the new pointer also
    // sees the object behind it fully built.
    System* s = g_current.load(std::memory_order_acquire);
    return s != nullptr ? *s : DeviceSystem();
}

System* ReplaceSystem(System* sys) { return g_current.exchange(sys, std::memory_order_acq_rel); }
