#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "testkit/case_name.h"
#include "testkit/random_bytes.h"

namespace {

std::string Hex(const uint8_t (&d)[kSha256Size]) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Every computation the code has; run returns false where this processor or
// build lacks it.
struct PathCase {
    const char* name;
    bool (*run)(const void* data, size_t len, uint8_t (&out)[kSha256Size]);
};

bool Portable(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    Sha256Portable(data, len, out);
    return true;
}

bool PlainC(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    Sha256PlainC(data, len, out);
    return true;
}

bool Mbed(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    Sha256Mbed(data, len, out);
    return true;
}

bool Dispatched(const void* data, size_t len, uint8_t (&out)[kSha256Size]) {
    Sha256(data, len, out);
    return true;
}

// Mbed TLS's first: the others are checked against it too.
const std::vector<PathCase> kPaths = {
    {"Mbed", Mbed},
    {"Portable", Portable},
    {"PlainC", PlainC},
    {"Instructions", Sha256Accelerated},
    {"Dispatched", Dispatched},
};

struct VectorCase {
    const char* name;
    std::string input;
    const char* digest;
};

const std::vector<VectorCase> kVectors = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"MillionA", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256Paths : public testing::TestWithParam<PathCase> {};

// The published test vectors: independent of every implementation here.
TEST_P(Sha256Paths, KnownDigests) {
    for (const VectorCase& v : kVectors) {
        SCOPED_TRACE(v.name);
        uint8_t d[kSha256Size];
        if (!GetParam().run(v.input.data(), v.input.size(), d)) {
            GTEST_SKIP() << "no SHA instructions here; Sha256 uses " << Sha256Backend();
        }
        EXPECT_EQ(Hex(d), v.digest);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Paths, testing::ValuesIn(kPaths), testkit::CaseName());

class Sha256FastPaths : public testing::TestWithParam<PathCase> {};

// Every tail length and the package chunk size, from an unaligned start,
// against the Mbed TLS computation.
TEST_P(Sha256FastPaths, AgreeWithMbedTlsOnEveryLength) {
    const std::string data = testkit::RandomBytes(262144 + 200, 99);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {size_t{262143}, size_t{262144}, size_t{262145}, data.size() - 3}) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        uint8_t ref[kSha256Size];
        uint8_t got[kSha256Size];
        Sha256Mbed(data.data() + 3, n, ref);
        if (!GetParam().run(data.data() + 3, n, got)) {
            GTEST_SKIP() << "no SHA instructions here; Sha256 uses " << Sha256Backend();
        }
        ASSERT_EQ(Hex(got), Hex(ref));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256FastPaths,
                         testing::ValuesIn(std::vector<PathCase>(kPaths.begin() + 1, kPaths.end())),
                         testkit::CaseName());

// The build runs this test once per processor model it emulates and names
// the computation each must choose, so that a path skipped above for want of
// instructions is known to run somewhere.
TEST(Sha256Choice, IsTheOneThisProcessorCalls) {
    const char* expected = getenv("UPDATE_EXPECT_SHA256_BACKEND");
    if (expected == nullptr) {
        GTEST_SKIP() << "Sha256 uses " << Sha256Backend();
    }
    EXPECT_STREQ(Sha256Backend(), expected);
    uint8_t d[kSha256Size];
    EXPECT_EQ(Sha256Accelerated("abc", 3, d), std::string(expected) != Sha256PortableForm());
}

}  // namespace
