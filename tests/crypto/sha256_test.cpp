#include <gtest/gtest.h>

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

struct VectorCase {
    const char* name;
    std::string input;
    const char* digest;
};

class Sha256Vectors : public testing::TestWithParam<VectorCase> {};

TEST_P(Sha256Vectors, KnownDigest) {
    uint8_t d[kSha256Size];
    Sha256(GetParam().input.data(), GetParam().input.size(), d);
    EXPECT_EQ(Hex(d), GetParam().digest);
    Sha256Portable(GetParam().input.data(), GetParam().input.size(), d);
    EXPECT_EQ(Hex(d), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Fips, Sha256Vectors,
    testing::ValuesIn(std::vector<VectorCase>{
        {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"MillionA", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    }),
    testkit::CaseName());

// The instruction-set path must agree with Mbed TLS for every tail length
// and for the package chunk size.
TEST(Sha256Backends, AgreeOnEveryLength) {
    const std::string data = testkit::RandomBytes(262144 + 200, 99);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {size_t{262143}, size_t{262144}, size_t{262145}, data.size() - 3}) {
        lengths.push_back(n);
    }
    uint8_t fast[kSha256Size];
    if (!Sha256Accelerated("", 0, fast)) {
        GTEST_SKIP() << "no SHA instructions here; Sha256 uses " << Sha256Backend();
    }
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        uint8_t ref[kSha256Size];
        Sha256Portable(data.data() + 3, n, ref);  // unaligned on purpose
        ASSERT_TRUE(Sha256Accelerated(data.data() + 3, n, fast));
        ASSERT_EQ(Hex(fast), Hex(ref));
    }
}

}  // namespace
