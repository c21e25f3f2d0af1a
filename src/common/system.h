// The system the updater talks to: the command runners, the probes of the
// running system, device requests, pauses and the device's fixed paths. The
// code reaches all of it through CurrentSystem(), which is the device itself
// unless another system (a simulation of the device) has been put in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int kBoardTypeSize = 128;

// The answers of the probes ReadBoardType, ProbeCmdline and
// IsUbiRuntimeMounted, in the sense the device's other programs use too.
inline constexpr int kProbeFound = 0;
inline constexpr int kProbeNotFound = -1;

// The request record of the misc driver's partition query; the byte
// positions are the driver's.
struct MiscPartQuery {
    int32_t Selector;     // byte 0
    char Name[36];        // byte 4
    char DevicePath[64];  // byte 40, filled by the driver
};
static_assert(sizeof(int32_t) + sizeof(MiscPartQuery::Name) == 40);

inline constexpr unsigned long kMiscPartIoctl = 0x00040D02;
inline constexpr char kMiscDevice[] = "/dev/hal_misc";

// Every method behaves as on the device; another system overrides what it
// answers differently. The probes and device requests open their files at
// Path(), so a system that only moves the paths also moves what they read.
class System {
public:
    System() = default;
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    virtual ~System() = default;

    // RunShellCommand: exit code, signal number, or -1.
    [[nodiscard]] virtual int RunShell(const char* command);
    // RunArgvCommand: exit code, or -1 (limits, failed child).
    [[nodiscard]] virtual int RunArgv(const char* command);
    // Reads the first line of what a shell pipeline prints (fgets: at most
    // size-1 characters, the line end kept). Returns false when the pipeline
    // cannot be started or prints nothing.
    [[nodiscard]] virtual bool ReadPipeLine(const char* command, char* line, size_t size);

    // Fills buf with the first line of /proc/board_type less its last
    // character, cut to 127; "Unknown" and kProbeNotFound when it cannot be
    // read.
    virtual int ReadBoardType(char (&buf)[kBoardTypeSize]);
    // kProbeFound when the first line of /proc/cmdline contains word, else
    // kProbeNotFound.
    virtual int ProbeCmdline(const char* word);
    // kProbeFound when /var/runtime is mounted from the UBI volume ubi1_0,
    // else kProbeNotFound.
    virtual int IsUbiRuntimeMounted();
    // The two probes above read as what they answer.
    // True when the first line of /proc/cmdline contains word.
    bool CmdlineHas(const char* word) { return ProbeCmdline(word) == kProbeFound; }
    // True when /var/runtime is mounted from the UBI volume ubi1_0.
    bool RuntimeOnUbi() { return IsUbiRuntimeMounted() == kProbeFound; }
    // Asks the misc driver for the device of q->Name. Returns 0 (q->DevicePath
    // filled) or -1; failures are reported.
    virtual int QueryMiscPart(MiscPartQuery* q);

    // ioctl(2) on an open device: its result, errno set on failure.
    virtual int Ioctl(int fd, unsigned long request, void* arg);
    // True when fd is a character device.
    virtual bool IsCharDevice(int fd);

    // The file-system type statfs(2) reports for path. Returns 0 (type set)
    // or -1 with errno set.
    virtual int FileSystemType(const char* path, unsigned long* type);
    // The bytes an unprivileged writer can still add to the file system of
    // path, as statvfs(2) reports them. Returns 0 (bytes set) or -1 with
    // errno set.
    virtual int FreeSpace(const char* path, uint64_t* bytes);

    // Waits that many seconds.
    virtual void Sleep(unsigned seconds);
    // Waits that many microseconds (the short pauses between writes).
    virtual void SleepMicroseconds(unsigned microseconds);

    // Whether the commands handed to the runners take effect, so that what
    // they wrote can be read back: on the device, always.
    [[nodiscard]] virtual bool CommandsTakeEffect();

    // Where a fixed path of the device (e.g. "/program/.version") is on this
    // system: the path itself on the device.
    virtual std::string Path(const char* devicePath);
};

// The system the process talks to; the device's unless replaced.
System& CurrentSystem();
// The device.
System& DeviceSystem();
// Makes sys the system the process talks to (nullptr: the device again) and
// returns the one it replaces (nullptr for the device). Done before other
// threads start, or while they do not touch the system.
System* ReplaceSystem(System* sys);
