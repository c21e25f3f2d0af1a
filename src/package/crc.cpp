#include "package/crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/heap_buffer.h"
#include "common/log.h"
#include "package/file_io.h"
#include "package/package.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr int kSlices = 16;

using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

// Table k maps a byte to the register change it causes when k zero bytes
// follow it; table 0 is the classic byte table. Sixteen tables let the loop
// take 16 bytes per step with independent lookups.
constexpr CrcTables MakeTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
        }
        t[0][i] = r;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = t[k - 1][i];
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr CrcTables kTables = MakeTables();

// One unaligned load and a byte swap; the shift-and-or form costs four loads.
inline uint32_t LoadBe32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Table part of bytes 4..15 of a 16-byte step, which does not depend on the
// register.
inline uint32_t LaterTwelve(const uint8_t* q) {
    const auto& t = kTables;
    const uint32_t b = LoadBe32(q + 4);
    const uint32_t c = LoadBe32(q + 8);
    const uint32_t d = LoadBe32(q + 12);
    return t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
           t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
           t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
}

inline uint32_t StepByte(uint32_t reg, uint8_t b) {
    return kTables[0][((reg >> 24) ^ b) & 0xFFu] ^ (reg << 8);
}

}  // namespace

uint32_t Crc32Mpeg2Bytewise(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        reg = StepByte(reg, p[i]);
    }
    return reg;
}

uint32_t Crc32Mpeg2Update(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t whole = len / 16 * 16;
    if (whole == 0) {
        return Crc32Mpeg2Bytewise(reg, p, len);
    }
    // Only the first four bytes of a 16-byte step meet the register; the
    // lookups of the other twelve are done one step ahead, so that the
    // loop-carried path is four lookups long.
    uint32_t ahead = LaterTwelve(p);
    for (size_t at = 0; at < whole; at += 16) {
        const uint32_t a = reg ^ LoadBe32(p + at);
        const uint32_t later = ahead;
        ahead = at + 16 < whole ? LaterTwelve(p + at + 16) : 0;
        const auto& t = kTables;
        reg = later ^ t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^
              t[12][a & 0xFF];
    }
    return Crc32Mpeg2Bytewise(reg, p + whole, len - whole);
}

int UPDATE_CountCrc(int fd, uint32_t* crc) {
    HeapBuffer<uint8_t> buf = HeapBuffer<uint8_t>::Zeroed(kCopyBufSize);
    if (!buf) {
        UPDATE_Print("malloc head memery failed!");
        return -2;
    }
    if (lseek(fd, kDataOffset, SEEK_SET) < 0) {
        UPDATE_Print("lseek packet file failed!");
        return -4;
    }
    if (PackageTooLarge(fd)) {
        UPDATE_Print("packet file too large!");
        return -5;
    }
    uint32_t reg = kCrcInit;
    int64_t total = kDataOffset;
    for (;;) {
        ssize_t n = read(fd, buf.get(), kCopyBufSize);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            UPDATE_Print("read head file failed!");
            return -5;
        }
        if (n == 0) {
            break;
        }
        total += n;
        // A file that grows past the limit while it is read is refused too.
        if (total > kMaxPackageSize) {
            UPDATE_Print("packet file too large!");
            return -5;
        }
        reg = Crc32Mpeg2Update(reg, buf.get(), static_cast<size_t>(n));
    }
    *crc = reg;
    return 0;
}

int UPDATE_CheckCrc(uint32_t headCrc, const char* pszBinFile) {
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_LogOnly("open file %s failed!\n", pszBinFile);
        return -3;
    }
    uint32_t computed = 0;
    int ret = UPDATE_CountCrc(fd.get(), &computed);
    fd.Reset();
    if (ret != 0) {
        UPDATE_LogOnly("Count crc failed!\n");
        return -1;
    }
    UPDATE_LogOnly("Read head crc: %u, count file crc: %u.\n", headCrc, computed);
    return computed == headCrc ? 0 : -1;
}
