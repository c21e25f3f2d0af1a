// The boot loader's environment block and its backup as the partitions
// hold them: both read whole, rewritten with the CRC over the block size of
// the boot loader generation, and read back. Input: one byte of settings,
// then the two partitions' bytes (split at the middle).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <mtd/mtd-user.h>  // after sys/ioctl.h, whose macros it uses
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "bootenv/update_nvram.h"
#include "fuzz_support.h"
#include "system_double.h"

namespace {

// The partitions are memory files; an erase sets its range to 0xFF as flash
// erases do, beyond the end of the partition it fails.
class Partitions : public testsupport::RecordingSystem {
public:
    int eraseFailAt = -1;  // the erase of this call number fails
    int erases = 0;
    int Ioctl(int fd, unsigned long request, void* arg) override {
        if (request != MEMERASE) {
            errno = ENOTTY;
            return -1;
        }
        const auto* e = static_cast<const erase_info_user*>(arg);
        struct stat st {};
        FUZZ_CHECK(fstat(fd, &st) == 0);
        if (erases++ == eraseFailAt || e->start + static_cast<off_t>(e->length) > st.st_size) {
            errno = EIO;
            return -1;
        }
        const std::string ones(e->length, '\xff');
        FUZZ_CHECK(pwrite(fd, ones.data(), ones.size(), e->start) == static_cast<ssize_t>(ones.size()));
        return 0;
    }
};

uint32_t Le32(const std::string& b) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// A partition's bytes: the input's, filled up to the block size with a
// pattern unless the settings leave it short.
std::string Partition(const uint8_t* data, size_t len, uint32_t size, bool fill) {
    std::string p(reinterpret_cast<const char*>(data), len);
    for (size_t i = p.size(); fill && i < size + 16; ++i) {
        p.push_back(static_cast<char>(i * 31));
    }
    return p;
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t settings = data[0];
    // Both generations' sizes, and sizes the rewrite must refuse.
    static constexpr uint32_t kSizes[] = {kEnvSizeNew, kEnvSizeOld, kEnvCrcBytes, kEnvSizeOld + 1};
    const uint32_t blockSize = kSizes[settings & 3];
    const size_t half = (size - 1) / 2;
    const std::string env0 = Partition(data + 1, half, blockSize, (settings & 4) == 0);
    const std::string bak0 = Partition(data + 1 + half, size - 1 - half, blockSize, (settings & 8) == 0);
    fuzz::MemoryFile env(env0);
    fuzz::MemoryFile bak(bak0);
    Partitions sys;
    sys.eraseFailAt = (settings & 0x30) == 0x30 ? (settings >> 6) & 1 : -1;
    sys.moved = {{kEnvDevice, env.Path()}, {kBakEnvDevice, bak.Path()}};

    const int ret = RewriteEnvBlocks(blockSize);
    const std::string env1 = env.Content();
    const std::string bak1 = bak.Content();
    FUZZ_CHECK(env1.size() == env0.size() && bak1.size() == bak0.size());
    const bool fits = blockSize > kEnvCrcBytes && blockSize <= kEnvBufferSize &&
                      env0.size() >= blockSize && bak0.size() >= blockSize;
    if (!fits) {
        // Refused before anything is erased.
        FUZZ_CHECK(ret != 0 && sys.erases == 0);
        FUZZ_CHECK(env1 == env0 && bak1 == bak0);
        return 0;
    }
    if (sys.eraseFailAt == 0) {
        // The first erase failed: the backup was never touched.
        FUZZ_CHECK(ret != 0 && bak1 == bak0);
        return 0;
    }
    if (sys.eraseFailAt == 1) {
        // The environment was rewritten whole before the backup's erase.
        FUZZ_CHECK(ret != 0 && bak1 == bak0);
    } else {
        FUZZ_CHECK(ret == 0);
    }
    // A rewritten block keeps its data and beyond, and carries the CRC of
    // the data area of the block size.
    for (const auto* p : {&env1, &bak1}) {
        const std::string& before = p == &env1 ? env0 : bak0;
        if (p == &bak1 && sys.eraseFailAt == 1) {
            continue;
        }
        FUZZ_CHECK(p->compare(4, std::string::npos, before, 4, std::string::npos) == 0);
        FUZZ_CHECK(Le32(*p) == EnvBlockCrc(reinterpret_cast<const uint8_t*>(p->data()), blockSize));
    }
    return 0;
}
