#include "crypto/aes256.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define UPDATE_HAVE_AESNI 1
#elif defined(__arm__) && defined(__linux__) && !defined(__clang__)
// clang cannot give one function of a 32-bit Arm build the Armv8 crypto
// target: its builds take the portable cipher.
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define UPDATE_HAVE_ARM_AES 1
#endif

namespace {

// GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t XTime(uint8_t b) {
    return static_cast<uint8_t>((b << 1) ^ ((b >> 7) * 0x1b));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) {
            p ^= a;
        }
        a = XTime(a);
        b >>= 1;
    }
    return p;
}

struct SBoxes {
    uint8_t Forward[256];
    uint8_t Inverse[256];
};

// The S-box is the multiplicative inverse (0 for 0) followed by the affine
// transform; computed here rather than typed in, so no table entry can be
// mistyped.
constexpr SBoxes MakeSBoxes() {
    SBoxes s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = 0;
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (GfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                inv = static_cast<uint8_t>(y);
                break;
            }
        }
        uint8_t out = 0x63;
        for (int r = 0; r < 5; ++r) {
            out ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
        }
        s.Forward[x] = out;
        s.Inverse[out] = static_cast<uint8_t>(x);
    }
    return s;
}

constexpr SBoxes kSBoxes = MakeSBoxes();
constexpr const uint8_t (&kSBox)[256] = kSBoxes.Forward;
constexpr const uint8_t (&kInvSBox)[256] = kSBoxes.Inverse;
static_assert(kSBox[0x00] == 0x63 && kSBox[0x53] == 0xed && kInvSBox[0x63] == 0x00);

// The portable cipher works on columns: a column is a 32-bit word with row r
// in bits 8r to 8r + 7, as four bytes of a block or key load little-endian.
// It is the equivalent inverse cipher of FIPS-197: rounds 13 to 1 take
// InvSubBytes and InvMixColumns together from tables, with round keys that
// went through InvMixColumns, so the key set-up expands the key twice in
// step, plainly (for the S-box inputs) and through InvMixColumns, where
// InvMixColumns of each SubWord comes from a table as well. Tables: the two
// S-boxes (512 bytes) and two sets of four 1 KiB column tables (8 KiB), 8.5
// KiB of read-only data in all.
using Word = uint32_t;

// Bytes in memory order, whatever the processor's.
inline Word LoadLe(const uint8_t* p) {
    Word w;
    memcpy(&w, p, sizeof w);
    return std::endian::native == std::endian::little ? w : __builtin_bswap32(w);
}

inline void StoreLe(uint8_t* p, Word w) {
    w = std::endian::native == std::endian::little ? w : __builtin_bswap32(w);
    memcpy(p, &w, sizeof w);
}

// InvMixColumns of a column holding v in row 0 and zeros elsewhere; a byte
// in row r gives the same column rotated by r rows.
constexpr Word InvMixOne(uint8_t v) {
    return Word{GfMul(v, 0x0e)} | Word{GfMul(v, 0x09)} << 8 | Word{GfMul(v, 0x0d)} << 16 |
           Word{GfMul(v, 0x0b)} << 24;
}

struct ColumnTables {
    // Td[r][x]: InvSubBytes of byte x in row r, then InvMixColumns.
    Word Td[4][256];
    // Ims[r][x]: SubBytes of byte x in row r, then InvMixColumns.
    Word Ims[4][256];
};

constexpr ColumnTables MakeColumnTables() {
    ColumnTables t{};
    for (int x = 0; x < 256; ++x) {
        const Word td = InvMixOne(kInvSBox[x]);
        const Word ims = InvMixOne(kSBox[x]);
        for (int r = 0; r < 4; ++r) {
            t.Td[r][x] = std::rotl(td, 8 * r);
            t.Ims[r][x] = std::rotl(ims, 8 * r);
        }
    }
    return t;
}

constexpr ColumnTables kColumns = MakeColumnTables();

inline unsigned Byte(Word w, int r) { return (w >> (8 * r)) & 0xffu; }

inline Word SubWord(Word w) {
    return Word{kSBox[Byte(w, 0)]} | Word{kSBox[Byte(w, 1)]} << 8 |
           Word{kSBox[Byte(w, 2)]} << 16 | Word{kSBox[Byte(w, 3)]} << 24;
}

// InvMixColumns of SubWord(w).
inline Word InvMixSubWord(Word w) {
    return kColumns.Ims[0][Byte(w, 0)] ^ kColumns.Ims[1][Byte(w, 1)] ^
           kColumns.Ims[2][Byte(w, 2)] ^ kColumns.Ims[3][Byte(w, 3)];
}

// RotWord moves row r + 1 to row r.
inline Word SubRotWord(Word w) { return SubWord(std::rotr(w, 8)); }
inline Word InvMixSubRotWord(Word w) {
    return kColumns.Ims[0][Byte(w, 1)] ^ kColumns.Ims[1][Byte(w, 2)] ^
           kColumns.Ims[2][Byte(w, 3)] ^ kColumns.Ims[3][Byte(w, 0)];
}

// Each byte times 2 or 4 in GF(2^8) with the AES polynomial: the bits
// shifted out are reduced in one go (x^8 = 0x1b, x^9 = 0x36).
constexpr Word Bits(Word w, int bit) { return (w >> bit) & 0x01010101u; }
constexpr Word Mul2(Word w) { return ((w & 0x7f7f7f7fu) << 1) ^ (Bits(w, 7) * 0x1bu); }
constexpr Word Mul4(Word w) {
    return ((w & 0x3f3f3f3fu) << 2) ^ (Bits(w, 6) * 0x1bu) ^ (Bits(w, 7) * 0x36u);
}

// InvMixColumns of one column by arithmetic, for the cipher key's own words:
// {0e,0b,0d,09} is MixColumns' {02,03,01,01} after {05,00,04,00}.
constexpr Word InvMixWord(Word w) {
    w ^= Mul4(w ^ std::rotr(w, 16));
    const Word r1 = std::rotr(w, 8);
    return Mul2(w ^ r1) ^ r1 ^ std::rotr(w, 16) ^ std::rotr(w, 24);
}
static_assert(InvMixWord(0x000000ffu) == InvMixOne(0xff) &&
              InvMixWord(0x53000000u) == std::rotl(InvMixOne(0x53), 24));

// InvMixColumns of the round constants of forward steps 1 to 7 in row 0.
constexpr Word kInvMixRcon[7] = {InvMixOne(0x01), InvMixOne(0x02), InvMixOne(0x04),
                                 InvMixOne(0x08), InvMixOne(0x10), InvMixOne(0x20),
                                 InvMixOne(0x40)};

// Round keys and state copies of a block computation may be spilled to the
// stack; the portable path works in a frame of its own that this overwrites
// once it has returned, with a call the optimiser must keep.
constexpr size_t kBurnBytes = 512;

[[gnu::noinline]] void BurnStack() {
    uint8_t pad[kBurnBytes];
    explicit_bzero(pad, sizeof pad);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
}

inline void StoreRoundKey(AesContext* ctx, int slot, const Word (&k)[4]) {
    for (int c = 0; c < 4; ++c) {
        StoreLe(ctx->Rounds[slot] + 4 * c, k[c]);
    }
}

// The seven steps of the AES-256 key expansion on the plain words and, in
// step with them, on the words through InvMixColumns (the expansion's word
// XORs commute with it, its SubWords come from Ims). Round keys are stored
// in the order a block uses them, as the instruction paths store theirs.
[[gnu::noinline]] void PortableInitFrame(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    Word lo[4], hi[4], imLo[4], imHi[4];
    for (int c = 0; c < 4; ++c) {
        lo[c] = LoadLe(key + 4 * c);
        hi[c] = LoadLe(key + kAesBlockSize + 4 * c);
        imLo[c] = InvMixWord(lo[c]);
        imHi[c] = InvMixWord(hi[c]);
    }
    StoreRoundKey(ctx, 14, lo);
    StoreRoundKey(ctx, 13, imHi);
    uint8_t rc = 1;
#pragma GCC unroll 7
    for (int step = 1; step <= 7; ++step) {
        lo[0] ^= SubRotWord(hi[3]) ^ rc;
        imLo[0] ^= InvMixSubRotWord(hi[3]) ^ kInvMixRcon[step - 1];
        rc = XTime(rc);
        for (int c = 1; c < 4; ++c) {
            lo[c] ^= lo[c - 1];
            imLo[c] ^= imLo[c - 1];
        }
        if (step == 7) {
            break;
        }
        StoreRoundKey(ctx, 14 - 2 * step, imLo);
        hi[0] ^= SubWord(lo[3]);
        imHi[0] ^= InvMixSubWord(lo[3]);
        for (int c = 1; c < 4; ++c) {
            hi[c] ^= hi[c - 1];
            imHi[c] ^= imHi[c - 1];
        }
        StoreRoundKey(ctx, 13 - 2 * step, imHi);
    }
    StoreRoundKey(ctx, 0, lo);
}

inline Word Td(Word a, Word b, Word c, Word d) {
    return kColumns.Td[0][Byte(a, 0)] ^ kColumns.Td[1][Byte(b, 1)] ^ kColumns.Td[2][Byte(c, 2)] ^
           kColumns.Td[3][Byte(d, 3)];
}

inline Word InvSubLast(Word a, Word b, Word c, Word d) {
    return Word{kInvSBox[Byte(a, 0)]} | Word{kInvSBox[Byte(b, 1)]} << 8 |
           Word{kInvSBox[Byte(c, 2)]} << 16 | Word{kInvSBox[Byte(d, 3)]} << 24;
}

// InvShiftRows moves row r right by r columns: column c of a round takes
// row r from column c - r.
[[gnu::noinline]] void PortableDecryptFrame(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    Word s[4];
    for (int c = 0; c < 4; ++c) {
        s[c] = LoadLe(block + 4 * c) ^ LoadLe(ctx->Rounds[0] + 4 * c);
    }
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
        const uint8_t* rk = ctx->Rounds[r];
        const Word t0 = Td(s[0], s[3], s[2], s[1]) ^ LoadLe(rk);
        const Word t1 = Td(s[1], s[0], s[3], s[2]) ^ LoadLe(rk + 4);
        const Word t2 = Td(s[2], s[1], s[0], s[3]) ^ LoadLe(rk + 8);
        const Word t3 = Td(s[3], s[2], s[1], s[0]) ^ LoadLe(rk + 12);
        s[0] = t0;
        s[1] = t1;
        s[2] = t2;
        s[3] = t3;
    }
    const uint8_t* rk = ctx->Rounds[14];
    StoreLe(block, InvSubLast(s[0], s[3], s[2], s[1]) ^ LoadLe(rk));
    StoreLe(block + 4, InvSubLast(s[1], s[0], s[3], s[2]) ^ LoadLe(rk + 4));
    StoreLe(block + 8, InvSubLast(s[2], s[1], s[0], s[3]) ^ LoadLe(rk + 8));
    StoreLe(block + 12, InvSubLast(s[3], s[2], s[1], s[0]) ^ LoadLe(rk + 12));
}

bool Always() { return true; }

void PortableInit(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    PortableInitFrame(ctx, key);
    BurnStack();
}

void PortableDecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    PortableDecryptFrame(ctx, block);
    BurnStack();
}

#ifdef UPDATE_HAVE_AESNI
bool CpuHasAesNi() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sse2 = (edx & (1u << 26)) != 0;
    const bool aes = (ecx & (1u << 25)) != 0;
    return sse2 && aes;
}

bool HasAesNi() {
    // Process-wide: what the processor offers does not change.
    static const bool has = CpuHasAesNi();
    return has;
}

#define UPDATE_AESNI_TARGET __attribute__((target("aes,sse2")))

// Each word of a round key is the XOR of the words before it in the key and
// the same word of the key two steps back.
UPDATE_AESNI_TARGET inline __m128i ChainWords(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 8));
}

// Round keys 2i and 2i + 1 from the two before; the round constant must be
// an immediate of the instruction. Decryption needs round keys 1 to 13
// through InvMixColumns; they are stored in the order a block uses them.
template <int Rc>
UPDATE_AESNI_TARGET inline void AesNiStep(AesContext* ctx, int i, __m128i& lo, __m128i& hi) {
    lo = _mm_xor_si128(ChainWords(lo), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(hi, Rc), 0xff));
    if (i == 7) {
        _mm_store_si128(reinterpret_cast<__m128i*>(ctx->Rounds[0]), lo);
        return;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->Rounds[14 - 2 * i]), _mm_aesimc_si128(lo));
    hi = _mm_xor_si128(ChainWords(hi), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(lo, 0), 0xaa));
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->Rounds[13 - 2 * i]), _mm_aesimc_si128(hi));
}

// The key's words live only in registers and in ctx, which the caller
// clears.
UPDATE_AESNI_TARGET void AesNiInit(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + kAesBlockSize));
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->Rounds[14]), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->Rounds[13]), _mm_aesimc_si128(hi));
    AesNiStep<0x01>(ctx, 1, lo, hi);
    AesNiStep<0x02>(ctx, 2, lo, hi);
    AesNiStep<0x04>(ctx, 3, lo, hi);
    AesNiStep<0x08>(ctx, 4, lo, hi);
    AesNiStep<0x10>(ctx, 5, lo, hi);
    AesNiStep<0x20>(ctx, 6, lo, hi);
    AesNiStep<0x40>(ctx, 7, lo, hi);
}

UPDATE_AESNI_TARGET void AesNiDecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->Rounds);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                              _mm_load_si128(rk));
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
        s = _mm_aesdec_si128(s, _mm_load_si128(rk + r));
    }
    s = _mm_aesdeclast_si128(s, _mm_load_si128(rk + 14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), s);
}
#endif  // UPDATE_HAVE_AESNI

#ifdef UPDATE_HAVE_ARM_AES
// 32-bit Arm cores of Armv8 may have the AES instructions; the kernel says
// so in the auxiliary vector.
bool HasArmAes() {
    // Process-wide: what the processor offers does not change.
    static const bool has = (getauxval(AT_HWCAP2) & HWCAP2_AES) != 0;
    return has;
}

#define UPDATE_ARM_AES_TARGET \
    __attribute__((target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8")))

UPDATE_ARM_AES_TARGET inline uint32x4_t ChainWords(uint32x4_t k) {
    const uint32x4_t zero = vdupq_n_u32(0);
    k = veorq_u32(k, vextq_u32(zero, k, 3));
    return veorq_u32(k, vextq_u32(zero, k, 2));
}

// SubWord of word 3 of k in every word: AESE with a zero key is SubBytes
// after ShiftRows, and ShiftRows leaves a state of four equal columns alone.
UPDATE_ARM_AES_TARGET inline uint32x4_t SubLastWord(uint32x4_t k) {
    const uint32x4_t all = vdupq_lane_u32(vget_high_u32(k), 1);
    return vreinterpretq_u32_u8(vaeseq_u8(vreinterpretq_u8_u32(all), vdupq_n_u8(0)));
}

UPDATE_ARM_AES_TARGET inline void StoreRound(AesContext* ctx, int slot, uint32x4_t k) {
    vst1q_u8(ctx->Rounds[slot], vreinterpretq_u8_u32(k));
}

UPDATE_ARM_AES_TARGET inline void StoreInvRound(AesContext* ctx, int slot, uint32x4_t k) {
    vst1q_u8(ctx->Rounds[slot], vaesimcq_u8(vreinterpretq_u8_u32(k)));
}

UPDATE_ARM_AES_TARGET void ArmAesInit(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    uint32x4_t lo = vreinterpretq_u32_u8(vld1q_u8(key));
    uint32x4_t hi = vreinterpretq_u32_u8(vld1q_u8(key + kAesBlockSize));
    StoreRound(ctx, 14, lo);
    StoreInvRound(ctx, 13, hi);
    uint32_t rc = 1;
    for (int i = 1; i <= 7; ++i) {
        // RotWord after SubWord: the byte-wise S-box commutes with rotation.
        const uint32x4_t sub = SubLastWord(hi);
        const uint32x4_t rot = vorrq_u32(vshrq_n_u32(sub, 8), vshlq_n_u32(sub, 24));
        lo = veorq_u32(ChainWords(lo), veorq_u32(rot, vdupq_n_u32(rc)));
        rc <<= 1;
        if (i == 7) {
            StoreRound(ctx, 0, lo);
            break;
        }
        StoreInvRound(ctx, 14 - 2 * i, lo);
        hi = veorq_u32(ChainWords(hi), SubLastWord(lo));
        StoreInvRound(ctx, 13 - 2 * i, hi);
    }
}

// AESD is AddRoundKey, InvShiftRows and InvSubBytes; AESIMC InvMixColumns,
// whose key term is the round key through it.
UPDATE_ARM_AES_TARGET void ArmAesDecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    uint8x16_t s = vaesdq_u8(vld1q_u8(block), vld1q_u8(ctx->Rounds[0]));
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
        s = vaesdq_u8(vaesimcq_u8(s), vld1q_u8(ctx->Rounds[r]));
    }
    vst1q_u8(block, veorq_u8(s, vld1q_u8(ctx->Rounds[14])));
}
#endif  // UPDATE_HAVE_ARM_AES

constexpr Aes256Path kPaths[] = {
    {.Name = "portable", .Available = Always, .Init = PortableInit,
     .DecryptBlock = PortableDecryptBlock},
#ifdef UPDATE_HAVE_AESNI
    {.Name = "aes-ni", .Available = HasAesNi, .Init = AesNiInit,
     .DecryptBlock = AesNiDecryptBlock},
#endif
#ifdef UPDATE_HAVE_ARM_AES
    {.Name = "arm-aes", .Available = HasArmAes, .Init = ArmAesInit,
     .DecryptBlock = ArmAesDecryptBlock},
#endif
};

// The last path this processor can run: the instructions where it has them.
const Aes256Path& Chosen() {
    // Process-wide: chosen once from the processor's features.
    static const Aes256Path& chosen = [&]() -> const Aes256Path& {
        for (size_t i = std::size(kPaths); i-- > 1;) {
            if (kPaths[i].Available()) {
                return kPaths[i];
            }
        }
        return kPaths[0];
    }();
    return chosen;
}

}  // namespace

std::span<const Aes256Path> Aes256Paths() { return kPaths; }

const char* Aes256Backend() { return Chosen().Name; }

void Aes256Init(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) { Chosen().Init(ctx, key); }

void Aes256DecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    Chosen().DecryptBlock(ctx, block);
}

void Aes256Clear(AesContext* ctx) {
    // explicit_bzero: a plain memset of a context about to go out of scope
    // may be dropped by the optimiser.
    explicit_bzero(ctx, sizeof *ctx);
}
