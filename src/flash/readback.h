// Reading back what a flash write left on its device and comparing it with
// the image it came from. The NAND, UBI and eMMC writers are device tools
// that report success without checking the flash; this is that check.
#pragma once

#include <cstdint>

// How a write lays its bytes out on the device.
enum class WrittenLayout {
    // From the start of the device in its good erase blocks, each bad one
    // passed over as the NAND writers pass it (an MTD device; a plain file
    // reads as Contiguous).
    GoodBlocks,
    // From the start of the device, byte after byte (a block device, a UBI
    // volume).
    Contiguous,
};

struct ReadBackRequest {
    const char* Device = nullptr;  // what the write went to
    const char* Source = nullptr;  // the file the image was taken from
    uint32_t SrcOffset = 0;        // where the image starts in Source
    uint32_t Length = 0;           // bytes of the image
    WrittenLayout Layout = WrittenLayout::GoodBlocks;
};

// Compares the image with the device's bytes. Returns 0 when they agree,
// -1 when they differ or cannot be read (reported, naming the device and
// the device offset).
[[nodiscard]] int ReadBackWrite(const ReadBackRequest& request);
