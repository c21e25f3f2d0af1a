// Device roots for tests on the host: a throw-away sandbox directory per
// test, run through devsim, with helpers for the files of the root, the
// /proc fixtures and the records of the device-tool stand-ins.
//
//   devroot::DeviceRoot root;                 // named after the running test
//   root.WriteProc("board_type", "X5\n");
//   root.MakeFlash("/dev/mtd4", 1 << 20);
//   root.InstallExecutable(devroot::UpdateExecutable());
//   devroot::RunResult r = root.Run({"/usr/sbin/update", "-local", "/tmp", "all"});
//   EXPECT_EQ(root.CallsOf("nandwrite").size(), 1u);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devroot {

// One recorded call of a device-tool stand-in.
struct ToolCall {
    std::string tool;               // e.g. "nandwrite"
    std::vector<std::string> argv;  // argv[0] as the caller gave it, then the arguments

    // The arguments without argv[0].
    std::vector<std::string> Args() const;
};

struct RunOptions {
    std::string stdinText;                // fed to COMMAND's standard input
    std::vector<std::string> devsimArgs;  // more devsim options, e.g. {"--net"}
    unsigned timeoutSec = 60;             // 0: no limit
};

struct RunResult {
    // devsim's exit status: COMMAND's; 128+N when killed by signal N; 120 on
    // reset; 124 on timeout; 125 when the sandbox failed.
    int status = -1;
    std::string out;
    std::string err;
    std::string outcome;  // first line of the result: "exit 0", "reset", "timeout", ...
    bool reset = false;
    bool timedOut = false;
    std::vector<std::string> initSignals;  // what process 1 received, e.g. "SIGTERM"
};

class DeviceRoot {
public:
    // A fresh sandbox under the build tree, named after the running test.
    DeviceRoot();
    // The same with a name of the caller's choice (unique per process).
    explicit DeviceRoot(const std::string& name);
    // Removes the sandbox unless the test failed, Keep() was called or
    // DEVROOT_KEEP is set in the environment.
    ~DeviceRoot();
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    // The sandbox directory S (S/root is the device's /, S/proc its /proc).
    const std::string& Dir() const { return dir_; }
    // Host path of a device path ("/tmp/x" -> S/root/tmp/x).
    std::string HostPath(std::string_view devicePath) const;
    // Host path of a /proc fixture ("board_type" or "/proc/board_type").
    std::string FixturePath(std::string_view procName) const;

    // Files of the root, by device path; parents are created.
    void WriteFile(std::string_view devicePath, std::string_view content,
                   mode_t mode = 0644) const;
    std::optional<std::string> ReadFile(std::string_view devicePath) const;
    bool Exists(std::string_view devicePath) const;
    // A regular file of size bytes of fill standing in for a flash device;
    // the stand-ins never write past its end.
    void MakeFlash(std::string_view devicePath, size_t size, unsigned char fill = 0xFF) const;

    // /proc fixtures, read and written by the programs under test too.
    void WriteProc(std::string_view procName, std::string_view content) const;
    std::optional<std::string> ReadProc(std::string_view procName) const;

    // Copies a host executable into the root, by default where the device
    // keeps the updater.
    void InstallExecutable(const std::string& hostPath,
                           std::string_view devicePath = "/usr/sbin/update") const;
    // Installs the stand-in of tool at another path (e.g. "reboot" at
    // "/tmp/reboot", which is not installed by default).
    void InstallStandin(std::string_view tool, std::string_view devicePath) const;
    // The next count calls of tool fail with status (after being recorded).
    void FailNext(std::string_view tool, unsigned count, int status = 1) const;
    // The next call of tool writes its data with the byte at offset of the
    // written region inverted, and reports success.
    void CorruptNext(std::string_view tool, uint64_t offset) const;
    // The device written by a tool whose command line names none:
    // nandwrite_mboot (default /dev/mtd1), mmcwrite (default /dev/mmcblk0).
    void SetToolTarget(std::string_view tool, std::string_view devicePath) const;

    // Runs argv in the root and waits for the run to end.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
    // Runs "/bin/sh -c script" in the root.
    RunResult Shell(const std::string& script, const RunOptions& options = {}) const;

    // The stand-ins' call records, oldest first.
    std::vector<ToolCall> Calls() const;
    std::vector<ToolCall> CallsOf(std::string_view tool) const;
    void ClearCalls() const;
    // What loadtools or flash_tool was handed, by kind (loadtools: its kind
    // word; flash_tool: the file's base name) at the time of the call.
    std::optional<std::string> Loaded(std::string_view tool, std::string_view kind) const;

    // Keeps the sandbox after the test, for inspection.
    void Keep() { keep_ = true; }

private:
    std::string dir_;
    bool keep_ = false;
};

// The built programs.
const char* DevsimExecutable();
const char* StandinExecutable();
// The built updater, or "" when this build has none.
const char* UpdateExecutable();
// True when the built updater is an ARM program, run under user-mode
// emulation: the kernel then sees its processes as the emulator's, so pidof
// and /proc/PID/exe cannot name them.
bool UpdaterIsEmulated();
// True when the updater may start its own copies in a device root: always for
// a native build; under emulation only where the sandbox can register the
// emulator for the root (a private binfmt_misc needs Linux 6.7 or later).
// Probed once per process.
bool UpdaterCanStartCopies();

}  // namespace devroot

// Skips an end-to-end test whose updater could not re-execute itself here.
#define DEVROOT_SKIP_UNLESS_COPIES_START()                                                   \
    if (!devroot::UpdaterCanStartCopies()) {                                                 \
        GTEST_SKIP() << "the sandbox cannot let the emulated updater start its own copies " \
                        "on this kernel (no private binfmt_misc)";                          \
    }
