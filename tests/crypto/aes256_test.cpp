#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/aes256.h"
#include "testkit/case_name.h"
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

// Every computation of the cipher this build has, named for the test.
struct PathCase {
    std::string name;
    Aes256Path path;
};

std::vector<PathCase> AllPaths() {
    std::vector<PathCase> cases;
    for (const Aes256Path& p : Aes256Paths()) {
        std::string name = p.Name;
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        cases.push_back({name, p});
    }
    return cases;
}

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Aes256PathTest : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        if (!GetParam().path.Available()) {
            GTEST_SKIP() << "not on this processor; the cipher uses " << Aes256Backend();
        }
    }
    const Aes256Path& Path() const { return GetParam().path; }
};

// The same random keys and blocks through this path and through Mbed TLS;
// every fourth key serves three blocks, as a context may.
TEST_P(Aes256PathTest, AgreesWithPeer) {
    constexpr int kRounds = 10000;
    constexpr size_t kPerRound = sizeof(Key) + 3 * sizeof(Block);
    const std::string data = testkit::RandomBytes(kRounds * kPerRound, 20270103);
    int differing = 0;
    for (int i = 0; i < kRounds; ++i) {
        const char* next = data.data() + static_cast<size_t>(i) * kPerRound;
        Key key;
        memcpy(key, next, sizeof key);
        AesContext ctx;
        Path().Init(&ctx, key);
        for (int b = 0; b < (i % 4 == 0 ? 3 : 1); ++b) {
            Block ours;
            Block theirs;
            memcpy(ours, next + sizeof key + b * sizeof(Block), sizeof ours);
            PeerDecrypt(key, ours, theirs);
            Path().DecryptBlock(&ctx, ours);
            differing += memcmp(ours, theirs, sizeof ours) != 0;
        }
        Aes256Clear(&ctx);
    }
    EXPECT_EQ(differing, 0);
}

// Round-key words as bytes (Mbed TLS loads them little-endian) and as the
// rows of a 4x4 transpose.
void AddRoundKeyForms(const uint32_t* words, int count, std::vector<std::string>* forms) {
    for (int r = 0; r < count; ++r) {
        std::string bytes(16, '\0');
        for (int c = 0; c < 4; ++c) {
            const uint32_t w = words[4 * r + c];
            for (int b = 0; b < 4; ++b) {
                bytes[static_cast<size_t>(4 * c + b)] = static_cast<char>(w >> (8 * b));
            }
        }
        std::string rows(16, '\0');
        for (size_t c = 0; c < 4; ++c) {
            for (size_t b = 0; b < 4; ++b) {
                rows[4 * b + c] = bytes[4 * c + b];
            }
        }
        forms->push_back(bytes);
        forms->push_back(rows);
    }
}

// The round keys of a key in every form the paths hold them, from Mbed TLS's
// expansions: plain, and round keys 1 to 13 through InvMixColumns as its
// decryption schedule keeps them (each reveals its plain round key).
std::vector<std::string> RoundKeyForms(const Key& key) {
    std::vector<std::string> forms;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key, 256), 0);
    AddRoundKeyForms(ctx.rk, ctx.nr + 1, &forms);
    EXPECT_EQ(mbedtls_aes_setkey_dec(&ctx, key, 256), 0);
    AddRoundKeyForms(ctx.rk + 4, ctx.nr - 1, &forms);
    mbedtls_aes_free(&ctx);
    return forms;
}

// The bytes a block computation left below this frame, the caller's context
// cleared: taken before the calls of the search can overwrite them.
constexpr size_t kStackProbe = 4096;

[[gnu::noinline]] void DecryptAndClear(const Aes256Path& path, const Key& key, Block& block) {
    AesContext ctx;
    path.Init(&ctx, key);
    path.DecryptBlock(&ctx, block);
    Aes256Clear(&ctx);
}

[[gnu::noinline]] void CopyStackBelow(std::string* out) {
    volatile uint8_t probe[kStackProbe];
    // The array holds what earlier frames left there: to the compiler, the
    // asm may have written it.
    __asm__ __volatile__("" : : "r"(probe) : "memory");
    for (size_t i = 0; i < kStackProbe; ++i) {
        (*out)[i] = static_cast<char>(probe[i]);
    }
}

// No round key survives a block in the stack: a fault leaves the key of
// every block of a package behind for whatever runs next.
TEST_P(Aes256PathTest, LeavesNoRoundKeyOnTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers keep frames elsewhere";
#endif
    // A key of each path's own: the search itself leaves the key it searches
    // for in the stack, for the next path's test to find.
    const std::string data = testkit::RandomBytes(
        sizeof(Key) + sizeof(Block), std::hash<std::string>{}(GetParam().name));
    Key key;
    Block block;
    memcpy(key, data.data(), sizeof key);
    memcpy(block, data.data() + sizeof key, sizeof block);
    std::string stack(kStackProbe, '\0');
    DecryptAndClear(Path(), key, block);
    CopyStackBelow(&stack);
    for (const std::string& form : RoundKeyForms(key)) {
        for (size_t half = 0; half < 2; ++half) {
            EXPECT_EQ(stack.find(form.substr(8 * half, 8)), std::string::npos)
                << "a round key half at " << stack.find(form.substr(8 * half, 8));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Aes256PathTest, testing::ValuesIn(AllPaths()),
                         testkit::CaseName());

// The build runs this test once per processor model it emulates and names
// the computation each must choose, so that a path skipped above for want of
// instructions is known to run somewhere.
TEST(Aes256Choice, IsTheOneThisProcessorCalls) {
    const char* expected = getenv("UPDATE_EXPECT_AES256_BACKEND");
    if (expected == nullptr) {
        GTEST_SKIP() << "the cipher uses " << Aes256Backend();
    }
    EXPECT_STREQ(Aes256Backend(), expected);
}

}  // namespace
