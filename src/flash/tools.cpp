#include "flash/tools.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/result.h"
#include "flash/mtd.h"
#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/system.h"
#include "common/unique_fd.h"

namespace {

// Prints a tool error on standard error and gives the tool's failure status.
[[nodiscard]] __attribute__((format(printf, 1, 2))) int Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
    return 1;
}

void ShowProgress(const std::string& line) {
    fputs(line.c_str(), stdout);
    // The updater reads the tools' output through pipes: push it out now.
    fflush(nullptr);
}

// Accepts decimal, 0x hexadecimal and leading-zero octal, as strtoul does,
// but refuses what strtoul would silently turn into 0 or cut: an empty or
// signed text, trailing characters, or a value beyond 32 bits. A wrong
// offset would otherwise write the wrong part of the flash.
bool ParseNumber(const char* text, uint32_t* out) {
    // strtoull skips leading blanks and accepts a sign, so both are refused by hand. The cast is
    // needed because isspace is undefined for a negative char.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' ||
        isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    // end shows how far the number reached: "0x20000" is taken whole as 131072, "10k" stops at k
    // and "08" at 8, which is no octal digit. errno catches values beyond 64 bits, the last test
    // those beyond 32.
    if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Writes the whole buffer, continuing after partial writes. Returns the
// count, or the result of the write that made no progress (0 or -1).
ssize_t WriteChunk(int fd, const uint8_t* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        // Cleared so that a write of 0 bytes is not reported with the error of an older call.
        errno = 0;
        ssize_t n = write(fd, buf + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Borrows everything: FlashcpMain owns the descriptors, the options and the two buffers of
// kFlashcpChunk bytes, and keeps them until both passes have ended.
struct CopyRun {
    const FlashcpOptions& opt;
    int file;
    int dev;
    uint8_t* data;
    uint8_t* readBack;
};

// Each pass calls this first, because the write pass leaves both positions at the end of what it
// copied.
[[nodiscard]] int SeekBoth(const CopyRun& run) {
    if (lseek(run.file, static_cast<off_t>(run.opt.FileOffset), SEEK_SET) < 0) {
        return Fail("update: lseek(%lu) (error %s)\n",
                    static_cast<unsigned long>(run.opt.FileOffset), strerror(errno));
    }
    if (lseek(run.dev, static_cast<off_t>(run.opt.FlashOffset), SEEK_SET) < 0) {
        return Fail("update: lseek(%lu) (error %s)\n",
                    static_cast<unsigned long>(run.opt.FlashOffset), strerror(errno));
    }
    return 0;
}

[[nodiscard]] int WritePass(const CopyRun& run) {
    if (int r = SeekBoth(run); r != 0) {
        return r;
    }
    const uint32_t length = run.opt.Length;
    for (uint32_t done = 0; done < length;) {
        size_t chunk = length - done < kFlashcpChunk ? length - done : kFlashcpChunk;
        ShowProgress(FormatCopyProgress("Writing kb", done / 1024, length / 1024));
        if (ReadFull(run.file, run.data, chunk) != static_cast<ssize_t>(chunk)) {
            return Fail("update: short read\n");
        }
        ssize_t w = WriteChunk(run.dev, run.data, chunk);
        if (w != static_cast<ssize_t>(chunk)) {
            return Fail("update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                        static_cast<unsigned long>(done), run.opt.Device, static_cast<int>(w),
                        strerror(errno));
        }
        done += static_cast<uint32_t>(chunk);
    }
    fputs("\n", stdout);
    return 0;
}

// Reads the source again, since the buffer holds just the last chunk written. The reported offset
// is the start of the differing chunk, counted from the beginning of the copied range.
[[nodiscard]] int VerifyPass(const CopyRun& run) {
    if (int r = SeekBoth(run); r != 0) {
        return r;
    }
    const uint32_t length = run.opt.Length;
    for (uint32_t done = 0; done < length;) {
        size_t chunk = length - done < kFlashcpChunk ? length - done : kFlashcpChunk;
        ShowProgress(FormatCopyProgress("Verifying kb", done / 1024, length / 1024));
        if (ReadFull(run.file, run.data, chunk) != static_cast<ssize_t>(chunk) ||
            ReadFull(run.dev, run.readBack, chunk) != static_cast<ssize_t>(chunk)) {
            return Fail("update: short read\n");
        }
        if (memcmp(run.data, run.readBack, chunk) != 0) {
            return Fail("update: verification mismatch at 0x%lx\n",
                        static_cast<unsigned long>(done));
        }
        done += static_cast<uint32_t>(chunk);
    }
    fputs("\n", stdout);
    return 0;
}

}  // namespace

// Multiplies before dividing, in 64 bits, so small shares are not lost: 512 of 2048 gives 51200 /
// 2048 = 25. A total of 0, as with a copy of less than 1 KiB, skips the division. The leading
// carriage return makes each line overwrite the last.
std::string FormatCopyProgress(const char* label, unsigned long done, unsigned long total) {
    uint64_t pct = static_cast<uint64_t>(done) * 100;
    if (total != 0) {
        pct /= total;
    }
    char line[128];
    snprintf(line, sizeof line, "\r%s: %lu/%lu (%u%%) ", label, done, total,
             static_cast<unsigned>(pct));
    return line;
}

// The offset is printed in hexadecimal without a prefix: block size 0x20000 at 0x40000 of 0x100000
// shows "Erasing 128 Kibyte @ 40000 - 25% complete."
std::string FormatEraseProgress(uint32_t eraseSize, uint32_t offset, uint32_t deviceSize) {
    uint64_t pct = static_cast<uint64_t>(offset) * 100;
    if (deviceSize != 0) {
        pct /= deviceSize;
    }
    char line[96];
    snprintf(line, sizeof line, "\rErasing %u Kibyte @ %x - %2u%% complete.", eraseSize / 1024,
             offset, static_cast<unsigned>(pct));
    return line;
}

int ParseFlashcpArgs(int argc, char** argv, FlashcpOptions* out) {
    *out = FlashcpOptions{};
    // The tools run in-process as well (tests, the dispatcher): start afresh.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, kFlashcpOptString)) != -1) {
        uint32_t* field = nullptr;
        switch (c) {
            case 'g':
                field = &out->FileOffset;
                break;
            case 'l':
                field = &out->Length;
                break;
            case 'o':
                field = &out->FlashOffset;
                break;
            default:
                return kFailed;
        }
        if (!ParseNumber(optarg, field)) {
            return kFailed;
        }
    }
    if (argc - optind < 2) {
        return kFailed;
    }
    out->Source = argv[optind];
    out->Device = argv[optind + 1];
    return 0;
}

// A failure after the first erase leaves the target partly erased or written, as nothing is rolled
// back.
int FlashcpMain(int argc, char** argv) {
    System& calls = CurrentSystem();
    HeapBuffer<uint8_t> data = HeapBuffer<uint8_t>::Zeroed(kFlashcpChunk);
    HeapBuffer<uint8_t> readBack = HeapBuffer<uint8_t>::Zeroed(kFlashcpChunk);
    if (!data || !readBack) {
        return Fail("update: out-of-memory\n");
    }
    FlashcpOptions opt;
    if (ParseFlashcpArgs(argc, argv, &opt) != 0) {
        return Fail("Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n",
                    argc > 0 ? argv[0] : "flashcp");
    }

    UniqueFd file(open(opt.Source, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.ok() || fstat(file.get(), &st) != 0) {
        return Fail("update: can't open '%s' (error %s)\n", opt.Source, strerror(errno));
    }
    // Read access is for the verify pass, which uses the same descriptor.
    UniqueFd dev(open(opt.Device, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!dev.ok()) {
        return Fail("update: can't open '%s' (error %s)\n", opt.Device, strerror(errno));
    }
    mtd_info_user info{};
    // Without an erase size the region cannot be mapped onto blocks.
    if (calls.Ioctl(dev.get(), MEMGETINFO, &info) < 0 || info.erasesize == 0) {
        return Fail("update: %s is not a MTD flash device\n", opt.Device);
    }
    // Has to happen before the block count, which with a length of 0 would erase nothing.
    if (opt.Length == 0) {
        opt.Length = static_cast<uint32_t>(st.st_size);
    }

    // Rounds up, so a partly covered last block is erased too: 300000 bytes with blocks of 131072
    // give 431071 / 131072 = 3. The sum is made in 64 bits, as a length near 4 GiB would wrap.
    const uint64_t blocks =
        (static_cast<uint64_t>(opt.Length) + info.erasesize - 1) / info.erasesize;
    for (uint64_t i = 1; i <= blocks; ++i) {
        ShowProgress(FormatCopyProgress("Erasing block", static_cast<unsigned long>(i),
                                        static_cast<unsigned long>(blocks)));
        // i is 64 bits wide and carries the sum with it. From offset 0x6C0000 with blocks of
        // 0x20000, the third block starts at 0x700000.
        uint64_t start = opt.FlashOffset + (i - 1) * info.erasesize;
        erase_info_user erase{.start = static_cast<uint32_t>(start), .length = info.erasesize};
        // A block past 4 GiB cannot be named in the request: refuse, never wrap.
        int r = -1;
        if (start > UINT32_MAX) {
            // With r still -1, the refusal takes the same error path as a failed request and
            // prints this errno.
            errno = EINVAL;
        } else {
            r = calls.Ioctl(dev.get(), MEMERASE, &erase);
        }
        if (r < 0) {
            return Fail("update: erase error at 0x%llx on %s (error %s)\n",
                        static_cast<unsigned long long>(start), opt.Device, strerror(errno));
        }
    }
    fputs("\n", stdout);

    CopyRun run{.opt = opt, .file = file.get(), .dev = dev.get(), .data = data.get(),
                .readBack = readBack.get()};
    if (int r = WritePass(run); r != 0) {
        return r;
    }
    if (int r = VerifyPass(run); r != 0) {
        return r;
    }
    fflush(nullptr);
    return 0;
}

// Stops at the first failure, so blocks erased before it stay erased. Bad blocks that are skipped
// do not count as a failure.
int FlashEraseallMain(int argc, char** argv) {
    System& calls = CurrentSystem();
    if (argc < 2) {
        // No device: nothing to open; say what is expected.
        return Fail("Usage: %s device\n", argc > 0 ? argv[0] : "flash_eraseall");
    }
    const char* path = argv[1];
    UniqueFd dev(open(path, O_RDWR | O_CLOEXEC));
    if (!dev.ok()) {
        return Fail("update: can't open '%s' (error %s)\n", path, strerror(errno));
    }
    if (!calls.IsCharDevice(dev.get())) {
        return Fail("update: %s: not a char device\n", path);
    }
    mtd_info_user info{};
    if (calls.Ioctl(dev.get(), MEMGETINFO, &info) < 0) {
        return Fail("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMGETINFO),
                    strerror(errno));
    }
    // An erase size of 0 would never advance through the device.
    if (info.erasesize == 0) {
        return Fail("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMGETINFO),
                    strerror(EINVAL));
    }

    const bool nand = info.type == MTD_NANDFLASH;
    bool checkBad = true;
    // 64 bits, so that the last step past a device near 4 GiB cannot wrap.
    for (uint64_t offset = 0; offset < info.size; offset += info.erasesize) {
        if (checkBad) {
            int64_t pos = static_cast<int64_t>(offset);
            int r = calls.Ioctl(dev.get(), MEMGETBADBLOCK, &pos);
            if (r > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(offset));
                fflush(stdout);
                // The loop's own step still advances offset, so the walk goes on with the next
                // block.
                continue;
            }
            if (r < 0) {
                if (errno != EOPNOTSUPP) {
                    return Fail("update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                }
                // A driver without this check is asked once and no more. Other flash types go on
                // erasing, but NAND can have bad blocks that must not be erased, so there the tool
                // stops.
                checkBad = false;
                if (nand) {
                    return Fail("update: bad block check not available\n");
                }
            }
        }
        ShowProgress(FormatEraseProgress(info.erasesize, static_cast<uint32_t>(offset), info.size));
        erase_info_user erase{.start = static_cast<uint32_t>(offset), .length = info.erasesize};
        if (calls.Ioctl(dev.get(), MEMERASE, &erase) < 0) {
            return Fail("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMERASE),
                        strerror(errno));
        }
    }
    // Inside the loop the line shows the block about to be erased and so ends below 100: the last
    // of 2048 blocks gives 99. This one completes it.
    ShowProgress(FormatEraseProgress(info.erasesize, info.size, info.size));
    fputs("\n", stdout);
    fflush(nullptr);
    return 0;
}
