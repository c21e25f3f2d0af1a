#include "flash/readback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "flash/mtd.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// A NAND erase block at most; larger blocks are compared in pieces.
constexpr size_t kChunk = 128 * 1024;

struct Comparison {
    const ReadBackRequest& r;
    int source;
    int device;
    uint8_t* image;
    uint8_t* flash;
};

[[nodiscard]] int Failed(const char* device, const char* what, uint64_t offset, int err = 0) {
    if (err != 0) {
        UPDATE_LogPrint("Read back of %s failed: %s at offset 0x%llx (%s)\n", device, what,
                        static_cast<unsigned long long>(offset), strerror(err));
    } else {
        UPDATE_LogPrint("Read back of %s failed: %s at offset 0x%llx\n", device, what,
                        static_cast<unsigned long long>(offset));
    }
    return kFailed;
}

// Compares count bytes of the image from imageAt with the device's from
// deviceAt.
[[nodiscard]] int CompareRun(const Comparison& c, uint64_t imageAt, uint64_t deviceAt,
                             size_t count) {
    const ssize_t want =
        ReadFullAt(c.source, c.image, count, static_cast<int64_t>(c.r.SrcOffset + imageAt));
    if (want != static_cast<ssize_t>(count)) {
        UPDATE_LogPrint("Read back of %s failed: %s ends before the image does\n", c.r.Device,
                        c.r.Source);
        return kFailed;
    }
    const ssize_t got = ReadFullAt(c.device, c.flash, count, static_cast<int64_t>(deviceAt));
    if (got < 0) {
        return Failed(c.r.Device, "read error", deviceAt, errno);
    }
    if (got != static_cast<ssize_t>(count)) {
        return Failed(c.r.Device, "the device ends before the image",
                      deviceAt + static_cast<uint64_t>(got));
    }
    if (memcmp(c.image, c.flash, count) == 0) {
        return 0;
    }
    size_t at = 0;
    while (c.image[at] == c.flash[at]) {
        ++at;
    }
    return Failed(c.r.Device, "differs from the image", deviceAt + at);
}

[[nodiscard]] int CompareContiguous(const Comparison& c) {
    for (uint64_t done = 0; done < c.r.Length;) {
        const size_t n = static_cast<size_t>(
            c.r.Length - done < kChunk ? c.r.Length - done : static_cast<uint64_t>(kChunk));
        if (CompareRun(c, done, done, n) != 0) {
            return kFailed;
        }
        done += n;
    }
    return 0;
}

// The image fills the good blocks one after another from the device's
// start, as the NAND writers put it there.
[[nodiscard]] int CompareGoodBlocks(const Comparison& c) {
    System& sys = CurrentSystem();
    mtd_info_user info{};
    if (sys.Ioctl(c.device, MEMGETINFO, &info) < 0 || info.erasesize == 0) {
        UPDATE_LogPrint("Read back of %s failed: not a MTD flash device\n", c.r.Device);
        return kFailed;
    }
    uint64_t done = 0;
    // 64 bits, so that the step past a device near 4 GiB cannot wrap.
    for (uint64_t block = 0; done < c.r.Length; block += info.erasesize) {
        if (block >= info.size) {
            return Failed(c.r.Device, "the device ends before the image", block);
        }
        int64_t pos = static_cast<int64_t>(block);
        const int bad = sys.Ioctl(c.device, MEMGETBADBLOCK, &pos);
        // A driver without bad blocks does not answer the query.
        if (bad < 0 && errno != EOPNOTSUPP) {
            return Failed(c.r.Device, "bad block query failed", block, errno);
        }
        if (bad > 0) {
            continue;
        }
        for (uint64_t in = 0; in < info.erasesize && done < c.r.Length;) {
            const uint64_t left = c.r.Length - done;
            const uint64_t room = info.erasesize - in;
            uint64_t n = left < room ? left : room;
            n = n < kChunk ? n : kChunk;
            if (CompareRun(c, done, block + in, static_cast<size_t>(n)) != 0) {
                return kFailed;
            }
            done += n;
            in += n;
        }
    }
    return 0;
}

}  // namespace

int ReadBackWrite(const ReadBackRequest& r) {
    UniqueFd source(open(r.Source, O_RDONLY | O_CLOEXEC));
    if (!source.ok()) {
        UPDATE_LogPrint("Read back of %s failed: cannot open %s (%s)\n", r.Device, r.Source,
                        strerror(errno));
        return kFailed;
    }
    UniqueFd device(open(r.Device, O_RDONLY | O_CLOEXEC));
    if (!device.ok()) {
        UPDATE_LogPrint("Read back of %s failed: cannot open it (%s)\n", r.Device,
                        strerror(errno));
        return kFailed;
    }
    HeapBuffer<uint8_t> image = HeapBuffer<uint8_t>::Zeroed(kChunk);
    HeapBuffer<uint8_t> flash = HeapBuffer<uint8_t>::Zeroed(kChunk);
    if (!image || !flash) {
        UPDATE_LogPrint("Read back of %s failed: out of memory\n", r.Device);
        return kFailed;
    }
    const Comparison c{.r = r, .source = source.get(), .device = device.get(),
                       .image = image.get(), .flash = flash.get()};
    // A partition kept in a plain file has no erase blocks to pass over.
    const bool blocks =
        r.Layout == WrittenLayout::GoodBlocks && CurrentSystem().IsCharDevice(device.get());
    return blocks ? CompareGoodBlocks(c) : CompareContiguous(c);
}
