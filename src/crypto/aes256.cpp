#include "crypto/aes256.h"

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

// One step of the AES-256 key expansion on a pair of round keys (8 words).
void ExpandStep(uint8_t (&k)[kAes256KeySize], uint8_t* rc) {
    k[0] ^= static_cast<uint8_t>(kSBox[k[29]] ^ *rc);
    k[1] ^= kSBox[k[30]];
    k[2] ^= kSBox[k[31]];
    k[3] ^= kSBox[k[28]];
    *rc = XTime(*rc);
    for (int i = 4; i < 16; ++i) {
        k[i] ^= k[i - 4];
    }
    for (int i = 16; i < 20; ++i) {
        k[i] ^= kSBox[k[i - 4]];
    }
    for (int i = 20; i < 32; ++i) {
        k[i] ^= k[i - 4];
    }
}

// ExpandStep undone: gives the pair of round keys before it.
void InverseExpandStep(uint8_t (&k)[kAes256KeySize], uint8_t* rc) {
    for (int i = 31; i >= 20; --i) {
        k[i] ^= k[i - 4];
    }
    for (int i = 16; i < 20; ++i) {
        k[i] ^= kSBox[k[i - 4]];
    }
    for (int i = 15; i >= 4; --i) {
        k[i] ^= k[i - 4];
    }
    *rc = static_cast<uint8_t>((*rc >> 1) ^ ((*rc & 1) * 0x8d));
    k[0] ^= static_cast<uint8_t>(kSBox[k[29]] ^ *rc);
    k[1] ^= kSBox[k[30]];
    k[2] ^= kSBox[k[31]];
    k[3] ^= kSBox[k[28]];
}

void AddRoundKey(uint8_t (&block)[kAesBlockSize], const uint8_t* roundKey) {
    for (size_t i = 0; i < kAesBlockSize; ++i) {
        block[i] ^= roundKey[i];
    }
}

// InvShiftRows and InvSubBytes in one pass. Byte i is row i % 4, column
// i / 4; row r moves r columns to the right.
void InvShiftSub(uint8_t (&b)[kAesBlockSize]) {
    uint8_t t;
    // Row 0 stays in place.
    b[0] = kInvSBox[b[0]];
    b[4] = kInvSBox[b[4]];
    b[8] = kInvSBox[b[8]];
    b[12] = kInvSBox[b[12]];
    // Row 1: one to the right.
    t = b[13];
    b[13] = kInvSBox[b[9]];
    b[9] = kInvSBox[b[5]];
    b[5] = kInvSBox[b[1]];
    b[1] = kInvSBox[t];
    // Row 2: two to the right (two swaps).
    t = b[2];
    b[2] = kInvSBox[b[10]];
    b[10] = kInvSBox[t];
    t = b[6];
    b[6] = kInvSBox[b[14]];
    b[14] = kInvSBox[t];
    // Row 3: three to the right, i.e. one to the left.
    t = b[3];
    b[3] = kInvSBox[b[7]];
    b[7] = kInvSBox[b[11]];
    b[11] = kInvSBox[b[15]];
    b[15] = kInvSBox[t];
}

// InvMixColumns as a pre-step that turns it into MixColumns: the inverse
// matrix {0e,0b,0d,09} equals the forward one {02,03,01,01} times
// {05,00,04,00}.
void InvMixColumns(uint8_t (&b)[kAesBlockSize]) {
    for (size_t c = 0; c < kAesBlockSize; c += 4) {
        uint8_t* s = b + c;
        const uint8_t u = XTime(XTime(static_cast<uint8_t>(s[0] ^ s[2])));
        const uint8_t v = XTime(XTime(static_cast<uint8_t>(s[1] ^ s[3])));
        s[0] ^= u;
        s[1] ^= v;
        s[2] ^= u;
        s[3] ^= v;
        const uint8_t all = static_cast<uint8_t>(s[0] ^ s[1] ^ s[2] ^ s[3]);
        const uint8_t first = s[0];
        s[0] ^= static_cast<uint8_t>(all ^ XTime(static_cast<uint8_t>(s[0] ^ s[1])));
        s[1] ^= static_cast<uint8_t>(all ^ XTime(static_cast<uint8_t>(s[1] ^ s[2])));
        s[2] ^= static_cast<uint8_t>(all ^ XTime(static_cast<uint8_t>(s[2] ^ s[3])));
        s[3] ^= static_cast<uint8_t>(all ^ XTime(static_cast<uint8_t>(s[3] ^ first)));
    }
}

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
    AddRoundKey(block, work);
    InvShiftSub(block);
    // After the seventh forward step the round constant stands at 0x80.
    uint8_t rc = 0x80;
    for (int round = 13; round >= 1; --round) {
        if (round & 1) {
            InverseExpandStep(work, &rc);
            AddRoundKey(block, work + kAesBlockSize);
        } else {
            AddRoundKey(block, work);
        }
        InvMixColumns(block);
        InvShiftSub(block);
    }
    AddRoundKey(block, work);
}

void Aes256Clear(AesContext* ctx) {
    // explicit_bzero: a plain memset of a context about to go out of scope
    // may be dropped by the optimiser.
    explicit_bzero(ctx, sizeof *ctx);
}
