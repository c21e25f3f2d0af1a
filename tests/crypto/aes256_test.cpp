/*
 * Checks the AES-256 block decryption against a published example, against Mbed TLS on many random
 * inputs, and against itself when one context is reused. The order is the same throughout:
 * Aes256Init expands the key into a context, then Aes256DecryptBlock overwrites the block in
 * place. Any input needed later is therefore copied or handed to the peer first.
 */
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <string>

#include "crypto/aes256.h"
#include "testkit/random_bytes.h"

namespace {

using Block = uint8_t[kAesBlockSize];
using Key = uint8_t[kAes256KeySize];

// The peer: Mbed TLS's AES-256 decryption of one block.
void PeerDecrypt(const Key& key, const Block& in, Block& out) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // An ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(mbedtls_aes_setkey_dec(&ctx, key, 256), 0);
    ASSERT_EQ(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, in, out), 0);
    mbedtls_aes_free(&ctx);
}

// FIPS-197, Appendix C.3.
TEST(Aes256, StandardExampleDecrypts) {
    Key key;
    for (size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    Block block = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                   0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    const Block plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    AesContext ctx;
    Aes256Init(&ctx, key);
    Aes256DecryptBlock(&ctx, block);
    EXPECT_EQ(memcmp(block, plain, sizeof block), 0);
}

TEST(Aes256, AgreesWithPeerOnRandomKeysAndBlocks) {
    constexpr int kRounds = 10000;
    // One draw covers all rounds, 48 bytes each: 32 of key, then 16 of block. The fixed seed makes
    // a failure repeatable.
    const std::string data =
        testkit::RandomBytes(kRounds * (sizeof(Key) + sizeof(Block)), 20261221);
    const char* next = data.data();
    int differing = 0;
    for (int i = 0; i < kRounds; ++i) {
        Key key;
        Block ours;
        Block theirs;
        memcpy(key, next, sizeof key);
        memcpy(ours, next + sizeof key, sizeof ours);
        next += sizeof key + sizeof ours;
        // The peer must go first, because our decryption overwrites its input.
        PeerDecrypt(key, ours, theirs);
        AesContext ctx;
        Aes256Init(&ctx, key);
        Aes256DecryptBlock(&ctx, ours);
        // Mismatches are counted, so a broken cipher gives one failure with a total instead of
        // thousands.
        differing += memcmp(ours, theirs, sizeof ours) != 0;
    }
    EXPECT_EQ(differing, 0);
}

// The working pair is rebuilt from the final pair for every block: a context
// used for several blocks gives what a fresh one gives for each.
TEST(Aes256, ContextServesManyBlocks) {
    Key key;
    Block blocks[3];
    const std::string data = testkit::RandomBytes(sizeof key + sizeof blocks, 7);
    memcpy(key, data.data(), sizeof key);
    memcpy(blocks, data.data() + sizeof key, sizeof blocks);
    Block fresh[3];
    // Copied before the shared context decrypts the originals in place.
    memcpy(fresh, blocks, sizeof blocks);

    AesContext shared;
    Aes256Init(&shared, key);
    for (Block& b : blocks) {
        Aes256DecryptBlock(&shared, b);
    }
    for (Block& b : fresh) {
        AesContext once;
        Aes256Init(&once, key);
        Aes256DecryptBlock(&once, b);
    }
    EXPECT_EQ(memcmp(blocks, fresh, sizeof blocks), 0);
}

TEST(Aes256, ClearZeroesTheWholeContext) {
    Key key;
    // A key of non-zero bytes, so the context has something to clear.
    memset(key, 0xa5, sizeof key);
    AesContext ctx;
    Aes256Init(&ctx, key);
    Block block = {};
    // Decrypting first puts the context in its used state, so the clearing is checked after real
    // work and not just after the setup.
    Aes256DecryptBlock(&ctx, block);
    Aes256Clear(&ctx);
    const AesContext zero{};
    // Compares the raw bytes of the whole struct, so a field added later is covered too.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
