// Writing an image onto a partition of the board, by flash medium: NOR by
// the flash copy tool, NAND by erase and nandwrite (or the boot loader and
// UBI writers), eMMC by dd or mmcwrite. The flash work is done by external
// programs; these functions build their command lines, run and retry them
// and report each step.
#pragma once

#include <cstdint>

#include "flash/layout.h"

// What the writers ask of the running system. The device's own runners and
// probes in a real run; tests substitute recorders.
class WriterSystem {
public:
    virtual ~WriterSystem() = default;
    // RunShellCommand.
    virtual int RunShell(const char* command);
    // RunArgvCommand.
    virtual int RunArgv(const char* command);
    // ProbeCmdline: 0 when the kernel command line holds word.
    virtual int ProbeCmdline(const char* word);
    // IsUbiRuntimeMounted: 0 when the runtime directory is on UBI.
    virtual int IsUbiRuntimeMounted();
    // QueryMiscPart: 0 and q->DevicePath filled, or -1.
    virtual int QueryMiscPart(MiscPartQuery* q);
    // Pause between write attempts.
    virtual void Sleep(unsigned seconds);
};
// The device's runners and probes.
WriterSystem& DeviceWriterSystem();

inline constexpr int kWriteAttempts = 10;

// Writes length bytes at srcOffset of source onto target (a slot device of
// the active profile) for the direct load mode; /bin/busybox runs the flash
// tools. Returns 0, -1 when a write failed (or a command could not be
// formed), or on NAND the non-zero result of the erase.
[[nodiscard]] int WriteFlashImage(const char* target, const char* source, int32_t partSize,
                                  FlashMedium medium, uint32_t srcOffset, uint32_t length,
                                  uint32_t flashOffset, WriterSystem& sys = DeviceWriterSystem());

// Writes one component of a package straight from the package file;
// /tmp/busybox runs the flash tools, NOR writes go to /dev/mtd0 at
// flashOffset. Results as WriteFlashImage; 0 also when the configuration
// partition was emptied through the file system.
[[nodiscard]] int WriteComponent(const char* target, const char* source, int32_t partSize,
                                 FlashMedium medium, uint32_t srcOffset, uint32_t length,
                                 uint32_t flashOffset, WriterSystem& sys = DeviceWriterSystem());
