#include "crypto/aes256.h"

#include <bit>
#include <cstring>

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

// The cipher works on 32-bit words of four bytes each (a state column, a key
// word) in memory order: shifts and masks do four byte operations at once, so
// InvMixColumns needs no multiplication table and the whole cipher no data
// beyond the two S-boxes and the caller's 96-byte context.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
constexpr bool kLittle = std::endian::native == std::endian::little;

using Word = uint32_t;

inline Word Load(const uint8_t* p) {
    Word w;
    memcpy(&w, p, sizeof w);
    return w;
}

inline void Store(uint8_t* p, Word w) { memcpy(p, &w, sizeof w); }

// Byte i of the result is byte i + n (mod 4) of w, in memory order.
template <int n>
constexpr Word Next(Word w) {
    return kLittle ? std::rotr(w, 8 * n) : std::rotl(w, 8 * n);
}

// Byte n of w in memory order.
template <int n>
constexpr uint8_t ByteAt(Word w) {
    return static_cast<uint8_t>(w >> (kLittle ? 8 * n : 24 - 8 * n));
}

template <int n>
constexpr Word AtByte(uint8_t b) {
    return static_cast<Word>(b) << (kLittle ? 8 * n : 24 - 8 * n);
}

// XTime of each of the four bytes.
constexpr Word XTime4(Word w) {
    const Word high = w & 0x80808080u;
    return ((w & 0x7f7f7f7fu) << 1) ^ ((high >> 7) * 0x1bu);
}

inline Word SubWord(Word w) {
    return AtByte<0>(kSBox[ByteAt<0>(w)]) | AtByte<1>(kSBox[ByteAt<1>(w)]) |
           AtByte<2>(kSBox[ByteAt<2>(w)]) | AtByte<3>(kSBox[ByteAt<3>(w)]);
}

// SubWord(RotWord(w)): byte i from byte i + 1.
inline Word SubRotWord(Word w) {
    return AtByte<0>(kSBox[ByteAt<1>(w)]) | AtByte<1>(kSBox[ByteAt<2>(w)]) |
           AtByte<2>(kSBox[ByteAt<3>(w)]) | AtByte<3>(kSBox[ByteAt<0>(w)]);
}

// One step of the AES-256 key expansion on a pair of round keys (8 words).
void ExpandStep(uint8_t (&k)[kAes256KeySize], uint8_t* rc) {
    Word w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = Load(k + 4 * i);
    }
    w[0] ^= SubRotWord(w[7]) ^ AtByte<0>(*rc);
    *rc = XTime(*rc);
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    w[4] ^= SubWord(w[3]);
    w[5] ^= w[4];
    w[6] ^= w[5];
    w[7] ^= w[6];
    for (int i = 0; i < 8; ++i) {
        Store(k + 4 * i, w[i]);
    }
}

// ExpandStep undone: gives the pair of round keys before it.
[[gnu::always_inline]] inline void InverseExpandStep(uint8_t (&k)[kAes256KeySize], uint8_t rc) {
    Word w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = Load(k + 4 * i);
    }
    w[7] ^= w[6];
    w[6] ^= w[5];
    w[5] ^= w[4];
    w[4] ^= SubWord(w[3]);
    w[3] ^= w[2];
    w[2] ^= w[1];
    w[1] ^= w[0];
    w[0] ^= SubRotWord(w[7]) ^ AtByte<0>(rc);
    for (int i = 0; i < 8; ++i) {
        Store(k + 4 * i, w[i]);
    }
}

// The state as four columns. Byte r of column c is row r.
struct State {
    Word c[4];
};

[[gnu::always_inline]] inline void AddRoundKey(State& s, const uint8_t* roundKey) {
    for (int i = 0; i < 4; ++i) {
        s.c[i] ^= Load(roundKey + 4 * i);
    }
}

// InvShiftRows and InvSubBytes in one pass: row r moves r columns to the
// right, so row r of column c comes from column c - r.
[[gnu::always_inline]] inline void InvShiftSub(State& s) {
    const Word a = s.c[0];
    const Word b = s.c[1];
    const Word c = s.c[2];
    const Word d = s.c[3];
    auto col = [](Word r0, Word r1, Word r2, Word r3) {
        return AtByte<0>(kInvSBox[ByteAt<0>(r0)]) | AtByte<1>(kInvSBox[ByteAt<1>(r1)]) |
               AtByte<2>(kInvSBox[ByteAt<2>(r2)]) | AtByte<3>(kInvSBox[ByteAt<3>(r3)]);
    };
    s.c[0] = col(a, d, c, b);
    s.c[1] = col(b, a, d, c);
    s.c[2] = col(c, b, a, d);
    s.c[3] = col(d, c, b, a);
}

// InvMixColumns as a pre-step that turns it into MixColumns: the inverse
// matrix {0e,0b,0d,09} equals the forward one {02,03,01,01} times
// {05,00,04,00}.
[[gnu::always_inline]] inline Word InvMixColumn(Word w) {
    w ^= XTime4(XTime4(w ^ Next<2>(w)));
    const Word n1 = Next<1>(w);
    return XTime4(w ^ n1) ^ n1 ^ Next<2>(w) ^ Next<3>(w);
}

[[gnu::always_inline]] inline void InvMixColumns(State& s) {
    for (int i = 0; i < 4; ++i) {
        s.c[i] = InvMixColumn(s.c[i]);
    }
}

// The round constants the backward key steps use, from 0x40 down to 0x01:
// the constant of forward step n is x^(n-1).
constexpr uint8_t kBackwardRcon[7] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

}  // namespace

void Aes256Init(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]) {
    memcpy(ctx->Key, key, kAes256KeySize);
    memcpy(ctx->Final, key, kAes256KeySize);
    uint8_t rc = 1;
    for (int step = 0; step < 7; ++step) {
        ExpandStep(ctx->Final, &rc);
    }
}

void Aes256DecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]) {
    uint8_t(&work)[kAes256KeySize] = ctx->Work;
    memcpy(work, ctx->Final, kAes256KeySize);
    State s;
    memcpy(s.c, block, kAesBlockSize);
    AddRoundKey(s, work);
    InvShiftSub(s);
    // Rounds 13 down to 2 in pairs (an odd round derives the next round-key
    // pair backwards and uses its second half; the even one uses the first),
    // then round 1.
    for (int step = 0; step < 6; ++step) {
        InverseExpandStep(work, kBackwardRcon[step]);
        AddRoundKey(s, work + kAesBlockSize);
        InvMixColumns(s);
        InvShiftSub(s);
        AddRoundKey(s, work);
        InvMixColumns(s);
        InvShiftSub(s);
    }
    InverseExpandStep(work, kBackwardRcon[6]);
    AddRoundKey(s, work + kAesBlockSize);
    InvMixColumns(s);
    InvShiftSub(s);
    AddRoundKey(s, work);
    memcpy(block, s.c, kAesBlockSize);
}

void Aes256Clear(AesContext* ctx) {
    // explicit_bzero: a plain memset of a context about to go out of scope
    // may be dropped by the optimiser.
    explicit_bzero(ctx, sizeof *ctx);
}
