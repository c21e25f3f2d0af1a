// Writing an image onto a partition of the board, by flash medium: NOR by
// the flash copy tool, NAND by erase and nandwrite (or the boot loader and
// UBI writers), eMMC by dd or mmcwrite. The flash work is done by external
// programs, run through CurrentSystem(); these functions build their command
// lines, run and retry them and report each step.
#pragma once

#include <cstdint>

#include "flash/layout.h"

inline constexpr int kWriteAttempts = 10;

// One image to put on one partition.
struct FlashWriteRequest {
    const char* Target = nullptr;  // device node: a slot device of the active profile
    const char* Source = nullptr;  // file holding the image
    int32_t PartSize = 0;          // bytes of the partition (its chip layout entry)
    FlashMedium Medium = MEDIUM_NAND;
    uint32_t SrcOffset = 0;        // where the image starts in Source
    uint32_t Length = 0;           // bytes to write
    uint32_t FlashOffset = 0;      // where the partition starts in the chip
};

// Writes an image file for the direct load mode; /bin/busybox runs the flash
// tools, NOR writes go to the start of the target partition's own node.
// Returns 0, -1 when a write failed (or a command could not be
// formed), or on NAND the non-zero result of the erase.
[[nodiscard]] int WriteFlashImage(const FlashWriteRequest& request);

// Writes one component of a package straight from the package file;
// /tmp/busybox runs the flash tools, NOR writes go to /dev/mtd0 at
// FlashOffset, and the probes of the running system choose the NAND writer.
// Results as WriteFlashImage; 0 also when the configuration partition was
// emptied through the file system.
[[nodiscard]] int WriteComponent(const FlashWriteRequest& request);
