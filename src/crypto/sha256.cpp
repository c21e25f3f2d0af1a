#include "crypto/sha256.h"

#include <mbedtls/sha256.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define UPDATE_HAVE_X86_SHA 1
#elif defined(__arm__) && defined(__linux__) && !defined(__clang__)
// GCC only: clang takes no per-function Armv8 target on 32-bit Arm, so a
// clang build for the device digests with the portable code.
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define UPDATE_HAVE_ARM_SHA 1
#endif

void Sha256Mbed(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    // Cannot fail for the software implementation; the code is for ALT builds.
    (void)mbedtls_sha256_ret(static_cast<const unsigned char*>(data), len, out, 0);
}

namespace {

constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadBigEndian32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

// On Arm a rotation comes free with the operand of an add or XOR, so the
// big sigmas are rotated once at the end (two instructions, not three);
// elsewhere three rotations side by side make the shorter chain.
#if defined(__arm__) || defined(__aarch64__)
inline uint32_t Sigma0(uint32_t a) { return Rotr(a ^ Rotr(a, 11) ^ Rotr(a, 20), 2); }
inline uint32_t Sigma1(uint32_t e) { return Rotr(e ^ Rotr(e, 5) ^ Rotr(e, 19), 6); }
#else
inline uint32_t Sigma0(uint32_t a) { return Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22); }
inline uint32_t Sigma1(uint32_t e) { return Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25); }
#endif

#if defined(__arm__) && defined(__thumb2__)
// In A32 code every register takes a rotated operand in a 32-bit instruction
// of its own; measured on an emulated Cortex-A7, a fifth faster than the
// build's Thumb-2.
#define UPDATE_SHA256_ISA __attribute__((target("arm")))
#else
#define UPDATE_SHA256_ISA
#endif

// One of the 64 rounds, wk being the message word with the round constant
// added. Unrolled, the eight working variables change roles by name instead
// of moving (role r of round i is v[(r - i) mod 8]); Maj takes the a ^ b of
// one round as the b ^ c of the next.
[[gnu::always_inline]] inline void Round(uint32_t (&v)[8], int i, uint32_t wk, uint32_t& bc) {
    const uint32_t a = v[(0 - i) & 7];
    const uint32_t b = v[(1 - i) & 7];
    uint32_t& d = v[(3 - i) & 7];
    const uint32_t e = v[(4 - i) & 7];
    const uint32_t f = v[(5 - i) & 7];
    const uint32_t g = v[(6 - i) & 7];
    uint32_t& h = v[(7 - i) & 7];
    const uint32_t t1 = (h + wk) + (e & f) + (~e & g) + Sigma1(e);
    const uint32_t ab = a ^ b;
    const uint32_t t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

// The compression function in plain C over nblocks 64-byte blocks.
UPDATE_SHA256_ISA void PortableCompress(uint32_t (&state)[8], const uint8_t* p, size_t nblocks) {
    for (size_t blk = 0; blk < nblocks; ++blk, p += 64) {
        // The message schedule first, with the round constants added, so the
        // rounds have their registers to themselves.
        uint32_t w[64];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBigEndian32(p + 4 * i);
        }
#pragma GCC unroll 48
        for (int i = 16; i < 64; ++i) {
            const uint32_t w15 = w[i - 15];
            const uint32_t w2 = w[i - 2];
            w[i] = w[i - 16] + (Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3)) + w[i - 7] +
                   (Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10));
        }
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            w[i] += kRoundConstants[i];
        }
        uint32_t v[8];
        memcpy(v, state, sizeof v);
        uint32_t bc = v[1] ^ v[2];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            Round(v, i, w[i], bc);
        }
        for (int i = 0; i < 8; ++i) {
            state[i] += v[i];
        }
    }
}

#ifdef __SSE2__
#define UPDATE_HAVE_SSE2_SCHEDULE 1

// The message schedule four words at a time in the vector unit, which the
// round loop leaves idle: the scalar schedule is a third of the scalar work.
// SSE2 has no rotation, so each rotation is two shifts.
inline __m128i SmallSigma0x4(__m128i x) {
    __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 3), _mm_srli_epi32(x, 7));
    r = _mm_xor_si128(r, _mm_srli_epi32(x, 18));
    r = _mm_xor_si128(r, _mm_slli_epi32(x, 25));
    return _mm_xor_si128(r, _mm_slli_epi32(x, 14));
}

inline __m128i SmallSigma1x4(__m128i x) {
    __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 10), _mm_srli_epi32(x, 17));
    r = _mm_xor_si128(r, _mm_srli_epi32(x, 19));
    r = _mm_xor_si128(r, _mm_slli_epi32(x, 15));
    return _mm_xor_si128(r, _mm_slli_epi32(x, 13));
}

// Big-endian words to native ones without SSSE3's byte shuffle.
inline __m128i ByteSwap32x4(__m128i x) {
    x = _mm_or_si128(_mm_srli_epi16(x, 8), _mm_slli_epi16(x, 8));
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

// Words 1 to 4 of the eight in lo (0 to 3) and hi (4 to 7).
inline __m128i WordsFrom1(__m128i lo, __m128i hi) {
    return _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12));
}

// Message words 4g to 4g+3 from the four groups before them, w[g & 3] the
// oldest. Words 4g+2 and 4g+3 take sigma1 of words 4g and 4g+1, so that
// half is added once the first half is known.
inline __m128i NextGroup(const __m128i (&w)[4], int g) {
    const __m128i w0 = w[g & 3];
    const __m128i w1 = w[(g + 1) & 3];
    const __m128i w2 = w[(g + 2) & 3];
    const __m128i w3 = w[(g + 3) & 3];
    __m128i t = _mm_add_epi32(_mm_add_epi32(w0, SmallSigma0x4(WordsFrom1(w0, w1))),
                              WordsFrom1(w2, w3));
    t = _mm_add_epi32(t, _mm_srli_si128(SmallSigma1x4(w3), 8));
    return _mm_add_epi32(t, _mm_slli_si128(SmallSigma1x4(t), 8));
}

inline void StoreWithConstants(uint32_t* wk, const __m128i (&w)[4], int g) {
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),
                    _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                &kRoundConstants[4 * g]))));
}

// The compression function with the schedule in SSE2, which every x86-64
// processor has. Each group of four words is computed between the rounds,
// twelve rounds before its own, so its chain of latencies runs beside the
// rounds instead of before them: the whole schedule computed first made the
// digest slower than the scalar one.
void Sse2Compress(uint32_t (&state)[8], const uint8_t* p, size_t nblocks) {
    for (size_t blk = 0; blk < nblocks; ++blk, p += 64) {
        alignas(16) uint32_t wk[64];
        __m128i w[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            w[g] = ByteSwap32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)));
            StoreWithConstants(wk, w, g);
        }
        uint32_t v[8];
        memcpy(v, state, sizeof v);
        uint32_t bc = v[1] ^ v[2];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            if ((i & 3) == 0 && i < 48) {
                const int g = i / 4 + 4;
                w[g & 3] = NextGroup(w, g);
                StoreWithConstants(wk, w, g);
            }
            Round(v, i, wk[i], bc);
        }
        for (int i = 0; i < 8; ++i) {
            state[i] += v[i];
        }
    }
}
#endif  // __SSE2__

#ifdef UPDATE_HAVE_X86_SHA
bool CpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

bool HasSha() {
    // Process-wide: what the processor offers does not change.
    static const bool has = CpuHasShaExtensions();
    return has;
}

// Runs the compression function over nblocks 64-byte blocks. The state is
// kept as the instructions want it: one register with A,B,E,F and one with
// C,D,G,H.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressBlocks(uint32_t (&state)[8],
                                                                 const uint8_t* p,
                                                                 size_t nblocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (size_t b = 0; b < nblocks; ++b, p += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i w[4];
        // Unrolled, the group index is a constant: the message words stay in
        // registers and the round constants are immediate loads.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
            } else {
                // Words 4g..4g+3 from the four groups before: sigma0 of the
                // oldest, the words seven back, then sigma1 of the newest.
                __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            __m128i msg = _mm_add_epi32(
                cur, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * g])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

#endif  // UPDATE_HAVE_X86_SHA

#ifdef UPDATE_HAVE_ARM_SHA
// 32-bit Arm cores of Armv8 may have the SHA-2 instructions; the kernel says
// so in the auxiliary vector.
bool HasSha() {
    // Process-wide: what the processor offers does not change.
    static const bool has = (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
    return has;
}

// Runs the compression function over nblocks 64-byte blocks. The state is
// kept as the instructions want it: A,B,C,D and E,F,G,H. Only called when
// HasSha() says the instructions exist.
__attribute__((target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8"))) void CompressBlocks(
    uint32_t (&state)[8], const uint8_t* p, size_t nblocks) {
    uint32x4_t abcd = vld1q_u32(&state[0]);
    uint32x4_t efgh = vld1q_u32(&state[4]);
    for (size_t b = 0; b < nblocks; ++b, p += 64) {
        const uint32x4_t abcdSaved = abcd;
        const uint32x4_t efghSaved = efgh;
        uint32x4_t w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            uint32x4_t& cur = w[g & 3];
            if (g < 4) {
                // Message words are big-endian.
                cur = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * g)));
            } else {
                // Words 4g..4g+3 from the four groups before.
                cur = vsha256su1q_u32(vsha256su0q_u32(w[g & 3], w[(g + 1) & 3]), w[(g + 2) & 3],
                                      w[(g + 3) & 3]);
            }
            const uint32x4_t msg = vaddq_u32(cur, vld1q_u32(&kRoundConstants[4 * g]));
            const uint32x4_t abcdBefore = abcd;
            abcd = vsha256hq_u32(abcd, efgh, msg);
            efgh = vsha256h2q_u32(efgh, abcdBefore, msg);
        }
        abcd = vaddq_u32(abcd, abcdSaved);
        efgh = vaddq_u32(efgh, efghSaved);
    }
    vst1q_u32(&state[0], abcd);
    vst1q_u32(&state[4], efgh);
}
#endif  // UPDATE_HAVE_ARM_SHA

void StoreBigEndian64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The whole digest around a compression function: the full blocks in place,
// then the padded tail.
template <void (*CompressBlocks)(uint32_t (&)[8], const uint8_t*, size_t)>
void Digest(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    uint32_t state[8];
    memcpy(state, kInitialState, sizeof state);
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t full = len / 64;
    CompressBlocks(state, p, full);

    // The tail, the 0x80 byte, zeros and the bit length fill one or two blocks.
    uint8_t tail[128] = {};
    const size_t rest = len % 64;
    memcpy(tail, p + full * 64, rest);
    tail[rest] = 0x80;
    const size_t tailBlocks = rest < 56 ? 1 : 2;
    StoreBigEndian64(tail + tailBlocks * 64 - 8, static_cast<uint64_t>(len) * 8);
    CompressBlocks(state, tail, tailBlocks);

    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

}  // namespace

void Sha256Portable(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
#ifdef UPDATE_HAVE_SSE2_SCHEDULE
    Digest<Sse2Compress>(data, len, out);
#else
    Digest<PortableCompress>(data, len, out);
#endif
}

void Sha256PlainC(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    Digest<PortableCompress>(data, len, out);
}

const char* Sha256PortableForm() {
#ifdef UPDATE_HAVE_SSE2_SCHEDULE
    return "portable-sse2";
#else
    return "portable";
#endif
}

bool Sha256Accelerated(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
#if defined(UPDATE_HAVE_X86_SHA) || defined(UPDATE_HAVE_ARM_SHA)
    if (!HasSha()) {
        return false;
    }
    Digest<CompressBlocks>(data, len, out);
    return true;
#else
    (void)data;
    (void)len;
    (void)out;
    return false;
#endif
}

void Sha256(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    if (!Sha256Accelerated(data, len, out)) {
        Sha256Portable(data, len, out);
    }
}

const char* Sha256Backend() {
#ifdef UPDATE_HAVE_X86_SHA
    if (HasSha()) {
        return "x86-sha";
    }
#endif
#ifdef UPDATE_HAVE_ARM_SHA
    if (HasSha()) {
        return "arm-sha2";
    }
#endif
    return Sha256PortableForm();
}
