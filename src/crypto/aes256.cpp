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

// The portable cipher works on the state and the round keys row by row, each
// row a 32-bit word with column c in bits 8c to 8c + 7: InvShiftRows is the
// choice of which byte feeds which S-box lookup, InvMixColumns and the key
// steps are shifts and masks on whole rows, four byte operations at once, and
// the cipher needs no data beyond the two S-boxes and the first 96 bytes of
// the caller's context.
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

// A 4x4 byte transpose: four columns (row r in byte r) to four rows (column
// c in byte c), and back, since it is its own inverse.
inline void Transpose(Word (&w)[4]) {
    const Word t0 = (w[0] & 0x00ff00ffu) | ((w[1] & 0x00ff00ffu) << 8);
    const Word t1 = ((w[0] >> 8) & 0x00ff00ffu) | (w[1] & 0xff00ff00u);
    const Word t2 = (w[2] & 0x00ff00ffu) | ((w[3] & 0x00ff00ffu) << 8);
    const Word t3 = ((w[2] >> 8) & 0x00ff00ffu) | (w[3] & 0xff00ff00u);
    w[0] = (t0 & 0xffffu) | (t2 << 16);
    w[1] = (t1 & 0xffffu) | (t3 << 16);
    w[2] = (t0 >> 16) | (t2 & 0xffff0000u);
    w[3] = (t1 >> 16) | (t3 & 0xffff0000u);
}

// Sixteen bytes in memory order as four rows.
inline void LoadRows(const uint8_t* p, Word (&rows)[4]) {
    for (int c = 0; c < 4; ++c) {
        rows[c] = LoadLe(p + 4 * c);
    }
    Transpose(rows);
}

// A pair of round keys by rows: columns 0-3 of row r (the first round key)
// in Lo[r], columns 4-7 (the second) in Hi[r].
struct KeyPair {
    Word Lo[4];
    Word Hi[4];
};

// The context keeps a pair in this form, row words in the processor's order.
static_assert(sizeof(KeyPair) == kAes256KeySize);

inline Word Sub(Word w) { return kSBox[w & 0xffu]; }

// Byte 3 of each byte's running XOR from byte 0: what the key expansion's
// chain of word XORs does to each row.
inline Word Prefix(Word w) {
    w ^= w << 8;
    return w ^ (w << 16);
}

// One step of the AES-256 key expansion: word 0 takes SubWord(RotWord(word
// 7)) and the round constant (row r of column 0 takes row r + 1 of column 7);
// words 1-3 chain; word 4 takes SubWord(word 3); words 5-7 chain.
inline void ExpandStep(KeyPair& k, uint8_t rc) {
    Word t[4];
    for (int r = 0; r < 4; ++r) {
        t[r] = Sub(k.Hi[(r + 1) & 3] >> 24);
    }
    t[0] ^= rc;
    for (int r = 0; r < 4; ++r) {
        k.Lo[r] = Prefix(k.Lo[r] ^ t[r]);
        k.Hi[r] = Prefix(k.Hi[r] ^ Sub(k.Lo[r] >> 24));
    }
}

// ExpandStep undone: gives the pair of round keys before it.
[[gnu::always_inline]] inline void InverseExpandStep(KeyPair& k, uint8_t rc) {
    for (int r = 0; r < 4; ++r) {
        k.Hi[r] ^= k.Hi[r] << 8;
        k.Hi[r] ^= Sub(k.Lo[r] >> 24);
        k.Lo[r] ^= k.Lo[r] << 8;
    }
    for (int r = 0; r < 4; ++r) {
        k.Lo[r] ^= Sub(k.Hi[(r + 1) & 3] >> 24);
    }
    k.Lo[0] ^= rc;
}

[[gnu::always_inline]] inline void AddRoundKey(Word (&s)[4], const Word (&roundKey)[4]) {
    for (int r = 0; r < 4; ++r) {
        s[r] ^= roundKey[r];
    }
}

inline Word InvSub(Word w, int byte) { return kInvSBox[(w >> (8 * byte)) & 0xffu]; }

// InvShiftRows and InvSubBytes in one pass: row r moves r columns to the
// right, so its column c comes from its column c - r.
[[gnu::always_inline]] inline Word InvShiftSubRow(Word w, int r) {
    return InvSub(w, (4 - r) & 3) | InvSub(w, (5 - r) & 3) << 8 | InvSub(w, (6 - r) & 3) << 16 |
           InvSub(w, (7 - r) & 3) << 24;
}

[[gnu::always_inline]] inline void InvShiftSub(Word (&s)[4]) {
    s[0] = InvShiftSubRow(s[0], 0);
    s[1] = InvShiftSubRow(s[1], 1);
    s[2] = InvShiftSubRow(s[2], 2);
    s[3] = InvShiftSubRow(s[3], 3);
}

// Each byte times 2, 4 and 8 in GF(2^8) with the AES polynomial: the bits
// shifted out are reduced in one go (x^8 = 0x1b, x^9 = 0x36, x^10 = 0x6c).
constexpr Word Bits(Word w, int bit) { return (w >> bit) & 0x01010101u; }
constexpr Word Mul2(Word w) { return ((w & 0x7f7f7f7fu) << 1) ^ (Bits(w, 7) * 0x1bu); }
constexpr Word Mul4(Word w) {
    return ((w & 0x3f3f3f3fu) << 2) ^ (Bits(w, 6) * 0x1bu) ^ (Bits(w, 7) * 0x36u);
}
constexpr Word Mul8(Word w) {
    return ((w & 0x1f1f1f1fu) << 3) ^ (Bits(w, 5) * 0x1bu) ^ (Bits(w, 6) * 0x36u) ^
           (Bits(w, 7) * 0x6cu);
}

// InvMixColumns on rows. The column matrix {0e,0b,0d,09} makes row i
//   r_i ^ 2(r_i ^ r_i+1) ^ 4(r_i ^ r_i+2) ^ 9(r_0 ^ r_1 ^ r_2 ^ r_3),
// whose terms are independent of each other: a short chain per round.
[[gnu::always_inline]] inline void InvMixColumns(Word (&s)[4]) {
    const Word t = s[0] ^ s[2];
    const Word u = s[1] ^ s[3];
    const Word all = t ^ u;
    const Word t4 = Mul4(t);
    const Word u4 = Mul4(u);
    const Word all9 = all ^ Mul8(all);
    const Word r0 = s[0], r1 = s[1], r2 = s[2], r3 = s[3];
    s[0] = r0 ^ Mul2(r0 ^ r1) ^ t4 ^ all9;
    s[1] = r1 ^ Mul2(r1 ^ r2) ^ u4 ^ all9;
    s[2] = r2 ^ Mul2(r2 ^ r3) ^ t4 ^ all9;
    s[3] = r3 ^ Mul2(r3 ^ r0) ^ u4 ^ all9;
}

// The round constants the backward key steps use, from 0x40 down to 0x01:
// the constant of forward step n is x^(n-1).
constexpr uint8_t kBackwardRcon[7] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Round keys and state copies of a block computation may be spilled to the
// stack; the portable path works in a frame of its own that this overwrites
// once it has returned, with a call the optimiser must keep.
constexpr size_t kBurnBytes = 512;

[[gnu::noinline]] void BurnStack() {
    uint8_t pad[kBurnBytes];
    explicit_bzero(pad, sizeof pad);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
}

[[gnu::noinline]] void PortableInitFrame(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    memcpy(ctx->Key, key, kAes256KeySize);
    KeyPair k;
    LoadRows(key, k.Lo);
    LoadRows(key + kAesBlockSize, k.Hi);
    uint8_t rc = 1;
    for (int step = 0; step < 7; ++step) {
        ExpandStep(k, rc);
        rc = XTime(rc);
    }
    memcpy(ctx->Final, &k, sizeof k);
}

[[gnu::noinline]] void PortableDecryptFrame(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    KeyPair k;
    memcpy(&k, ctx->Final, sizeof k);
    Word s[4];
    LoadRows(block, s);
    AddRoundKey(s, k.Lo);
    InvShiftSub(s);
    // Rounds 13 down to 2 in pairs (an odd round derives the next round-key
    // pair backwards and uses its second half; the even one uses the first),
    // then round 1.
    for (int step = 0; step < 6; ++step) {
        InverseExpandStep(k, kBackwardRcon[step]);
        AddRoundKey(s, k.Hi);
        InvMixColumns(s);
        InvShiftSub(s);
        AddRoundKey(s, k.Lo);
        InvMixColumns(s);
        InvShiftSub(s);
    }
    InverseExpandStep(k, kBackwardRcon[6]);
    AddRoundKey(s, k.Hi);
    InvMixColumns(s);
    InvShiftSub(s);
    AddRoundKey(s, k.Lo);
    // The working pair ends as the cipher key's: scratch like the rest.
    memcpy(ctx->Work, &k, sizeof k);
    Transpose(s);
    for (int c = 0; c < 4; ++c) {
        StoreLe(block + 4 * c, s[c]);
    }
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
