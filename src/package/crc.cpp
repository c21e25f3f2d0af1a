#include "package/crc.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
constexpr int kMaxSlices = 16;

using CrcTables = std::array<std::array<uint32_t, 256>, kMaxSlices>;

// Table k maps a byte to the register change it causes when k zero bytes
// follow it; table 0 is the classic byte table. Several tables let a loop take
// 8 or 16 bytes per step with independent lookups.
constexpr CrcTables MakeTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
        }
        t[0][i] = r;
    }
    for (int k = 1; k < kMaxSlices; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = t[k - 1][i];
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

// The slicing loops keep the register in memory byte order: the byte that
// meets the next message byte is the lowest-addressed one of a native load,
// so no load needs a byte swap and the register is swapped only on entry
// and exit. Their tables hold the entries in the same order.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr uint32_t ToMemoryOrder(uint32_t v) { return kLittleEndian ? __builtin_bswap32(v) : v; }

constexpr CrcTables InMemoryOrder(const CrcTables& t) {
    CrcTables m{};
    for (int k = 0; k < kMaxSlices; ++k) {
        for (int i = 0; i < 256; ++i) {
            m[k][i] = ToMemoryOrder(t[k][i]);
        }
    }
    return m;
}

// The byte table of the one-byte step (the reference) and the sliced tables;
// slicing-by-8 reads only the first 8 of them (8 KiB), so on a build that
// uses it the other 8 are never touched.
constexpr std::array<uint32_t, 256> kByteTable = MakeTables()[0];
constexpr CrcTables kTables = InMemoryOrder(MakeTables());

inline uint32_t LoadNative(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Byte j (0 = lowest address) of a native load.
inline uint32_t ByteAt(uint32_t w, int j) {
    return (w >> (kLittleEndian ? 8 * j : 24 - 8 * j)) & 0xFFu;
}

// Tables hi down to hi-3 for the four bytes of w.
inline uint32_t Lookup4(uint32_t w, int hi) {
    const auto& t = kTables;
    return t[hi][ByteAt(w, 0)] ^ t[hi - 1][ByteAt(w, 1)] ^ t[hi - 2][ByteAt(w, 2)] ^
           t[hi - 3][ByteAt(w, 3)];
}

// Table part of bytes 4..15 of a 16-byte step, which does not depend on the
// register.
inline uint32_t LaterTwelve(const uint8_t* q) {
    return Lookup4(LoadNative(q + 4), 11) ^ Lookup4(LoadNative(q + 8), 7) ^
           Lookup4(LoadNative(q + 12), 3);
}

// One lane's step: the four bytes of w looked up in their own tables.
inline uint32_t LaneStep(uint32_t w, const uint32_t* t0, const uint32_t* t1, const uint32_t* t2,
                         const uint32_t* t3) {
    return t0[ByteAt(w, 0)] ^ t1[ByteAt(w, 1)] ^ t2[ByteAt(w, 2)] ^ t3[ByteAt(w, 3)];
}

inline uint32_t StepByte(uint32_t reg, uint8_t b) {
    return kByteTable[((reg >> 24) ^ b) & 0xFFu] ^ (reg << 8);
}

#if defined(__x86_64__) || defined(__i386__)
#define UPDATE_HAVE_CLMUL 1

bool CpuHasClmul() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool pclmul = (ecx & (1u << 1)) != 0;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    return pclmul && ssse3 && sse41;
}

bool HasClmul() {
    // Process-wide: what the processor offers does not change.
    static const bool has = CpuHasClmul();
    return has;
}

// x^n mod P, the factor that moves a bit n places further along the message.
constexpr uint32_t XPowModP(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; ++i) {
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

// Moves a 128-bit block h*x^64 + l by d bits: h*(x^(d+64) mod P) + l*(x^d mod
// P). The result (at most 95 bits) is congruent, not reduced, which is all
// the next fold needs. k holds the two factors, x^(d+64) in the high half.
__attribute__((target("pclmul,sse4.1,ssse3"))) inline __m128i Fold(__m128i v, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x11), _mm_clmulepi64_si128(v, k, 0x00));
}

__attribute__((target("pclmul,sse4.1,ssse3"))) inline __m128i FoldFactors(int d) {
    return _mm_set_epi64x(static_cast<long long>(XPowModP(d + 64)),
                          static_cast<long long>(XPowModP(d)));
}

// The register is most significant bit first, so every 16 bytes are loaded
// reversed: the first message bit becomes bit 127, the coefficient of x^127.
__attribute__((target("pclmul,sse4.1,ssse3"))) inline __m128i LoadReversed(const uint8_t* p,
                                                                              __m128i rev) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}

// Four independent lanes of 16 bytes advance 64 bytes per step, so the
// multiplier's latency overlaps; at the end the lanes fold into one block,
// whose CRC from a zero register is the CRC of everything before.
__attribute__((target("pclmul,sse4.1,ssse3"))) uint32_t ClmulFold(uint32_t reg,
                                                                   const uint8_t* p,
                                                                   size_t len) {
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i by512 = FoldFactors(512);
    const __m128i by128 = FoldFactors(128);
    __m128i x0 = LoadReversed(p, rev);
    __m128i x1 = LoadReversed(p + 16, rev);
    __m128i x2 = LoadReversed(p + 32, rev);
    __m128i x3 = LoadReversed(p + 48, rev);
    // The register meets the first four message bytes.
    x0 = _mm_xor_si128(x0, _mm_set_epi32(static_cast<int>(reg), 0, 0, 0));
    size_t at = 64;
    for (; at + 64 <= len; at += 64) {
        x0 = _mm_xor_si128(Fold(x0, by512), LoadReversed(p + at, rev));
        x1 = _mm_xor_si128(Fold(x1, by512), LoadReversed(p + at + 16, rev));
        x2 = _mm_xor_si128(Fold(x2, by512), LoadReversed(p + at + 32, rev));
        x3 = _mm_xor_si128(Fold(x3, by512), LoadReversed(p + at + 48, rev));
    }
    x1 = _mm_xor_si128(Fold(x0, by128), x1);
    x2 = _mm_xor_si128(Fold(x1, by128), x2);
    __m128i x = _mm_xor_si128(Fold(x2, by128), x3);
    for (; at + 16 <= len; at += 16) {
        x = _mm_xor_si128(Fold(x, by128), LoadReversed(p + at, rev));
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(x, rev));
    return Crc32Mpeg2Slice8(Crc32Mpeg2Slice8(0, last, sizeof last), p + at, len - at);
}
#endif

}  // namespace

uint32_t Crc32Mpeg2Bytewise(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        reg = StepByte(reg, p[i]);
    }
    return reg;
}

uint32_t Crc32Mpeg2Slice8(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t whole = len / 8 * 8;
    uint32_t m = ToMemoryOrder(reg);
    for (size_t at = 0; at < whole; at += 8) {
        m = Lookup4(m ^ LoadNative(p + at), 7) ^ Lookup4(LoadNative(p + at + 4), 3);
    }
    return Crc32Mpeg2Bytewise(ToMemoryOrder(m), p + whole, len - whole);
}

uint32_t Crc32Mpeg2Slice16(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t whole = len / 16 * 16;
    if (whole == 0) {
        return Crc32Mpeg2Bytewise(reg, p, len);
    }
    // Only the first four bytes of a 16-byte step meet the register; the
    // lookups of the other twelve are done one step ahead, so that the
    // loop-carried path is four lookups long.
    uint32_t m = ToMemoryOrder(reg);
    uint32_t ahead = LaterTwelve(p);
    for (size_t at = 0; at < whole; at += 16) {
        const uint32_t a = m ^ LoadNative(p + at);
        const uint32_t later = ahead;
        ahead = at + 16 < whole ? LaterTwelve(p + at + 16) : 0;
        m = later ^ Lookup4(a, 15);
    }
    return Crc32Mpeg2Bytewise(ToMemoryOrder(m), p + whole, len - whole);
}

#if defined(__arm__) && defined(__thumb2__)
// A32 code for the braid: under emulation of a Cortex-A7 the build's Thumb-2
// form ran a third slower, though its loop has the same instructions; on the
// core both run alike, and the loop is 220 bytes in A32.
#define UPDATE_CRC_BRAID_ISA __attribute__((target("arm")))
#else
#define UPDATE_CRC_BRAID_ISA
#endif

UPDATE_CRC_BRAID_ISA uint32_t Crc32Mpeg2Braid(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t whole = len / 16 * 16;
    if (whole < 32) {
        return Crc32Mpeg2Slice16(reg, p, len);
    }
    // Four lanes take every fourth word, and each lane's register moves on
    // past the three words of the others with tables 15 to 12: four chains
    // of lookups that do not wait for each other, from 4 KiB of tables. The
    // last 16 bytes bring the lanes together, each lane's register met where
    // its next word would have been.
    const uint32_t* t15 = kTables[15].data();
    const uint32_t* t14 = kTables[14].data();
    const uint32_t* t13 = kTables[13].data();
    const uint32_t* t12 = kTables[12].data();
    // Each table's address in a register of its own: a lookup is then one
    // load indexed by the byte, not an add and a load at an offset from one
    // common address.
    __asm__("" : "+r"(t15), "+r"(t14), "+r"(t13), "+r"(t12));
    uint32_t c0 = ToMemoryOrder(reg);
    uint32_t c1 = 0;
    uint32_t c2 = 0;
    uint32_t c3 = 0;
    const uint8_t* q = p;
    for (const uint8_t* last = p + whole - 16; q < last; q += 16) {
        c0 = LaneStep(c0 ^ LoadNative(q), t15, t14, t13, t12);
        c1 = LaneStep(c1 ^ LoadNative(q + 4), t15, t14, t13, t12);
        c2 = LaneStep(c2 ^ LoadNative(q + 8), t15, t14, t13, t12);
        c3 = LaneStep(c3 ^ LoadNative(q + 12), t15, t14, t13, t12);
    }
    uint32_t m = Lookup4(c0 ^ LoadNative(q), 3);
    m = Lookup4(m ^ c1 ^ LoadNative(q + 4), 3);
    m = Lookup4(m ^ c2 ^ LoadNative(q + 8), 3);
    m = Lookup4(m ^ c3 ^ LoadNative(q + 12), 3);
    return Crc32Mpeg2Bytewise(ToMemoryOrder(m), p + whole, len - whole);
}

bool Crc32Mpeg2Clmul(uint32_t* reg, const void* data, size_t len) {
#ifdef UPDATE_HAVE_CLMUL
    if (!HasClmul()) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // Below four blocks there is nothing to fold.
    *reg = len < 64 ? Crc32Mpeg2Slice8(*reg, p, len) : ClmulFold(*reg, p, len);
    return true;
#else
    (void)reg;
    (void)data;
    (void)len;
    return false;
#endif
}

uint32_t Crc32Mpeg2Update(uint32_t reg, const void* data, size_t len) {
    if (Crc32Mpeg2Clmul(&reg, data, len)) {
        return reg;
    }
    // Without the fold, the four-lane braid: fewer instructions a byte than
    // slicing-by-16 (three a byte where the table addresses stay in
    // registers) from a quarter of its tables, which leaves more of a small
    // core's data cache to the stream.
    return Crc32Mpeg2Braid(reg, data, len);
}

const char* Crc32Mpeg2Form() {
#ifdef UPDATE_HAVE_CLMUL
    if (HasClmul()) {
        return "clmul-fold";
    }
#endif
    return "braid-4";
}

int UPDATE_CountCrc(int fd, uint32_t* crc) {
    HeapBuffer<uint8_t> buf = HeapBuffer<uint8_t>::Zeroed(kCopyBufSize);
    if (!buf) {
        UPDATE_Print("malloc head memery failed!");
        return kNoMemory;
    }
    if (lseek(fd, kDataOffset, SEEK_SET) < 0) {
        UPDATE_Print("lseek packet file failed!");
        return kSeekFailed;
    }
    if (PackageTooLarge(fd)) {
        UPDATE_Print("packet file too large!");
        return kReadFailed;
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
            return kReadFailed;
        }
        if (n == 0) {
            break;
        }
        total += n;
        // A file that grows past the limit while it is read is refused too.
        if (total > kMaxPackageSize) {
            UPDATE_Print("packet file too large!");
            return kReadFailed;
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
        return kOpenFailed;
    }
    uint32_t computed = 0;
    int ret = UPDATE_CountCrc(fd.get(), &computed);
    fd.Reset();
    if (ret != 0) {
        UPDATE_LogOnly("Count crc failed!\n");
        return kFailed;
    }
    UPDATE_LogOnly("Read head crc: %u, count file crc: %u.\n", headCrc, computed);
    return computed == headCrc ? kOk : kFailed;
}
