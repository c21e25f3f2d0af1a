// The device root: its base layout on disk and the mounts that complete it
// inside the sandbox's mount namespace.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace devsim {

struct SandboxPaths {
    std::string dir;       // S
    std::string root;      // S/root: the device's /
    std::string fixtures;  // S/proc: served as /proc
    std::string state;     // S/root/.devsim: the stand-ins' records
    std::string kproc;     // S/root/.devsim/proc: the real procfs of the namespace
    std::string result;    // S/result
    std::string hostLog;   // S/host.log: output of --host commands
};

SandboxPaths MakeSandboxPaths(const std::string& dir);

// Where the real procfs appears inside the root.
inline constexpr char kKprocInRoot[] = "/.devsim/proc";
// The host's busybox in the root; /bin/busybox passes on to it.
inline constexpr char kRealBusyboxInRoot[] = "/.devsim/busybox";

// The device's environment for COMMAND.
inline constexpr char kDevicePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Creates whatever part of the base layout is missing: directories, busybox
// and its applet links, the stand-ins of the device tools, /etc basics, the
// default fixtures and the mount points of the host binds. Existing files
// are left alone, so a test can prepare or replace any of them. Runs in the
// host's namespaces. Returns 0 or -1 with a reason in error.
[[nodiscard]] int PrepareLayout(const SandboxPaths& p, std::string& error);

// Mounts the host's libraries and device nodes and the binds and tmpfs of
// the options under the root. Runs in the sandbox's own mount namespace.
// Returns 0 or -1 with a reason in error.
[[nodiscard]] int MountRoot(const SandboxPaths& p, const Options& o, std::string& error);

// Binds, at the same paths and writable, of the flash device nodes in
// devDir: character or block devices named mtdN, mtdNro, ubiN, ubiN_M,
// mmcblkN or mmcblkNpM, in name order.
std::vector<BindSpec> FlashNodeBinds(const std::string& devDir = "/dev");

// Paths of the device tools' stand-ins in the root.
struct StandinPlace {
    const char* tool;
    const char* path;
};
const std::vector<StandinPlace>& StandinPlaces();

// Busybox applets the device's busybox lacks because the device has a
// program of that name (found on PATH) instead.
const std::vector<std::string>& HiddenApplets();

// Renames the hidden applets in a copy of the busybox binary, keeping the
// table's order, so that its shell looks them up on PATH. Returns the
// number of applets renamed.
int HideApplets(std::string& binary);

}  // namespace devsim
