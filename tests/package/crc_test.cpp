#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/crc.h"
#include "package/file_io.h"
#include "pkg_test_support.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"
#include "testkit/case_name.h"

using namespace pkgtest;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

// The definition bit by bit, independent of the tables the code builds.
uint32_t BitwiseCrc(uint32_t reg, const std::string& data) {
    for (unsigned char c : data) {
        // The byte enters at the top of the register because this CRC works from the high bit
        // down; a reflected CRC would xor it into the low byte.
        reg ^= static_cast<uint32_t>(c) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift drops it. For example, 0x80000000 shifts to 0
            // and becomes 0x04C11DB7, while 0x00000001 just becomes 0x00000002.
            reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        }
    }
    // The register is returned as it is, without inversion, so a result can be passed in again as
    // reg to go on with more data.
    return reg;
}

// Every form the code can choose; Available is false where this processor
// or build lacks the instructions.
struct FormCase {
    const char* name;
    // Takes the starting register through reg and leaves the result there. On false the result
    // must not be used.
    bool (*run)(uint32_t* reg, const void* data, size_t len);
};

// Adapts a function that returns the new register to the signature of FormCase::run.
// Crc32Mpeg2Clmul has that signature already and goes into the table directly.
template <uint32_t (*F)(uint32_t, const void*, size_t)>
bool TableForm(uint32_t* reg, const void* data, size_t len) {
    *reg = F(*reg, data, len);
    // Success is unconditional, so the table forms can never be skipped.
    return true;
}

// Goes through Crc32Mpeg2Update, the entry point that picks a form itself, so the choice is tested
// along with the arithmetic.
bool Dispatched(uint32_t* reg, const void* data, size_t len) {
    *reg = Crc32Mpeg2Update(*reg, data, len);
    return true;
}

class Crc32Forms : public testing::TestWithParam<FormCase> {
protected:
    // Runs the form under test on data from offset from to the end. from must not exceed the size,
    // or the unsigned subtraction wraps. GTEST_SKIP returns from the function it stands in and
    // needs a void one, so a missing form is only noted here and the test must look at skipped_
    // before it uses the result.
    uint32_t Run(uint32_t reg, const std::string& data, size_t from = 0) {
        if (!GetParam().run(&reg, data.data() + from, data.size() - from)) {
            skipped_ = true;
        }
        return reg;
    }
    bool skipped_ = false;
};

TEST_P(Crc32Forms, CheckValueAndEmptyArea) {
    const uint32_t check = Run(kCrcInit, "123456789");
    if (skipped_) {
        GTEST_SKIP() << GetParam().name << " not available; the code uses " << Crc32Mpeg2Form();
    }
    EXPECT_EQ(check, 0x0376E6E7u);
    // Not the reflected CRC-32 of the boot environment (0xCBF43926 after its
    // final xor).
    EXPECT_NE(check ^ 0xFFFFFFFFu, 0xCBF43926u);
    // With no input the register stays at its initial value, all ones.
    EXPECT_EQ(Run(kCrcInit, ""), 0xFFFFFFFFu);
}

// Every length around the step sizes (8, 16, 64 bytes), from unaligned
// starts and a register other than the initial one, against the bit-by-bit
// definition and the byte-table reference.
TEST_P(Crc32Forms, AgreeWithTheDefinitionOnEveryLength) {
    const std::string data = RandomBytes(1 << 20, 21);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    // The last length is the longest that still fits behind a start of 3; a longer one would be
    // silently shortened by substr.
    for (size_t n : {size_t{4095}, size_t{65536 + 7}, size_t{262144}, data.size() - 3}) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        for (size_t from : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE("length " + std::to_string(n) + " from " + std::to_string(from));
            const std::string piece = data.substr(from, n);
            // The second register stands for a calculation already under way, as when data arrives
            // in pieces.
            for (uint32_t reg : {kCrcInit, 0x12345678u}) {
                // The string keeps its first from bytes so that the form reads from a pointer 3
                // bytes into the buffer. With n = 5 and from = 3 it holds 8 bytes and the run
                // covers bytes 3 to 7.
                const uint32_t got = Run(reg, data.substr(0, from + n), from);
                if (skipped_) {
                    GTEST_SKIP() << GetParam().name << " not available";
                }
                ASSERT_EQ(got, Crc32Mpeg2Bytewise(reg, piece.data(), piece.size()));
                // For the Bytewise case the assertion above compares the function with itself, so
                // this one is its real check.
                if (n <= 300 || n == 4095) {  // the bit loop is slow
                    ASSERT_EQ(got, BitwiseCrc(reg, piece));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Crc32Forms,
                         testing::ValuesIn(std::vector<FormCase>{
                             {"Bytewise", TableForm<Crc32Mpeg2Bytewise>},
                             {"Slice8", TableForm<Crc32Mpeg2Slice8>},
                             {"Slice16", TableForm<Crc32Mpeg2Slice16>},
                             {"Braid", TableForm<Crc32Mpeg2Braid>},
                             {"Clmul", Crc32Mpeg2Clmul},
                             {"Dispatched", Dispatched},
                         }),
                         testkit::CaseName());

struct SplitCase {
    const char* name;
    // Bytes per call; zero would keep the loop in the test from ever advancing.
    size_t piece;
};

class Crc32Chunking : public testing::TestWithParam<SplitCase> {};

// The sliced loop must agree with the byte loop for every split and every
// alignment of the pieces.
TEST_P(Crc32Chunking, SameResultForAnySplit) {
    // Static, so the megabyte is made once and shared by the split cases.
    static const std::string data = RandomBytes(1 << 20, 3);
    const uint32_t whole = Crc32Mpeg2Bytewise(kCrcInit, data.data(), data.size());
    uint32_t reg = kCrcInit;
    for (size_t at = 0; at < data.size(); at += GetParam().piece) {
        // The last piece is cut to what is left: with 4099, 255 full pieces cover 1045245 bytes
        // and the final call gets 3331.
        size_t n = std::min(GetParam().piece, data.size() - at);
        reg = Crc32Mpeg2Update(reg, data.data() + at, n);
    }
    EXPECT_EQ(reg, whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, Crc32Chunking,
                         testing::ValuesIn(std::vector<SplitCase>{
                             {"Whole", 1 << 20},
                             {"One", 1},
                             {"Seven", 7},
                             {"Fifteen", 15},
                             {"Sixteen", 16},
                             {"Seventeen", 17},
                             {"Odd4099", 4099},
                             {"Buffer", 262144},
                         }),
                         testkit::CaseName());

class CountCrcTest : public ScratchTest {
protected:
    // Writes bytes to a scratch package, opens it and returns the counted CRC, with the return
    // code in ret. The CRC starts as 0x12345678, so the caller's comparison also shows that the
    // count begins from kCrcInit and not from what the variable held.
    uint32_t CountFile(const std::string& bytes, int* ret) {
        const std::string path = Path("Program.bin");
        WriteFile(path, bytes);
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        uint32_t crc = 0x12345678;
        *ret = UPDATE_CountCrc(fd.get(), &crc);
        return crc;
    }
};

struct AreaCase {
    const char* name;
    size_t size;
};

class CountCrcArea : public CountCrcTest, public testing::WithParamInterface<AreaCase> {};

TEST_P(CountCrcArea, CoversOffset4096ToTheEnd) {
    const std::string bytes = RandomBytes(GetParam().size, 11);
    int ret = -99;
    uint32_t crc = CountFile(bytes, &ret);
    ASSERT_EQ(ret, 0);
    // A file no longer than the head has an empty area, which is a success with the initial
    // register and not an error.
    const std::string area = bytes.size() > 4096 ? bytes.substr(4096) : std::string();
    EXPECT_EQ(crc, Crc32Mpeg2Bytewise(kCrcInit, area.data(), area.size()));
    if (area.empty()) {
        EXPECT_EQ(crc, 4294967295u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CountCrcArea,
                         testing::ValuesIn(std::vector<AreaCase>{
                             {"ShorterThanHead", 100},
                             {"ExactlyHead", 4096},
                             {"OneDataByte", 4097},
                             {"SeveralBuffers", 4096 + 262144 * 2 + 5},
                         }),
                         testkit::CaseName());

TEST_F(CountCrcTest, BadDescriptorIsASeekFailure) {
    uint32_t crc = 7;
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(-1, &crc), -4);
    EXPECT_EQ(testkit::GetCapturedStdout(), "lseek packet file failed!");
    EXPECT_EQ(crc, 7u);
}

TEST_F(CountCrcTest, ReadFailureAndOversizeAreReadFailures) {
    // A directory opens read-only and lets the seek pass, but read fails on it, so this reaches
    // the step after the one tested above.
    UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    uint32_t crc = 7;
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(dir.get(), &crc), -5);
    EXPECT_EQ(testkit::GetCapturedStdout(), "read head file failed!");

    const std::string path = Path("big.bin");
    WriteFile(path, "x");
    // Makes a sparse file of 2147483648 bytes, one more than a signed 32-bit size can hold. Its
    // code is also -5, so only the message tells it from a failed read.
    ASSERT_EQ(truncate(path.c_str(), int64_t{1} << 31), 0);
    UniqueFd big(open(path.c_str(), O_RDONLY));
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(big.get(), &crc), -5);
    EXPECT_EQ(testkit::GetCapturedStdout(), "packet file too large!");
    EXPECT_EQ(crc, 7u);
}

class CheckCrcTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        bytes_ = std::string(4096, 'h') + RandomBytes(70000, 5);
        path_ = Path("Program.bin");
        WriteFile(path_, bytes_);
        // The expected value leaves out the 4096 head bytes. It is taken from the undamaged bytes,
        // so a test that changes bytes_ has to write the file again but keeps this as the value
        // from the head.
        crc_ = Crc32Mpeg2Bytewise(kCrcInit, bytes_.data() + 4096, bytes_.size() - 4096);
    }
    std::string bytes_;
    std::string path_;
    uint32_t crc_ = 0;
};

TEST_F(CheckCrcTest, EqualCrcPassesAndIsLogged) {
    StartLog();
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckCrc(crc_, path_.c_str()), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(LoggedText(), "Read head crc: " + std::to_string(crc_) +
                                ", count file crc: " + std::to_string(crc_) + ".\n");
    EXPECT_EQ(ReadFile(path_), bytes_);
}

TEST_F(CheckCrcTest, DamageInTheDataAreaFails) {
    // Flips a single bit, which a CRC always detects.
    bytes_[4096 + 12345] ^= 0x01;
    WriteFile(path_, bytes_);
    StartLog();
    EXPECT_EQ(UPDATE_CheckCrc(crc_, path_.c_str()), -1);
    const uint32_t now = Crc32Mpeg2Bytewise(kCrcInit, bytes_.data() + 4096, bytes_.size() - 4096);
    EXPECT_EQ(LoggedText(), "Read head crc: " + std::to_string(crc_) +
                                ", count file crc: " + std::to_string(now) + ".\n");
}

TEST_F(CheckCrcTest, HeadBytesAreNotCovered) {
    bytes_[100] ^= 0x01;
    // Offset 4095 is the last byte left out; the counted area begins with the next one.
    bytes_[4095] ^= 0x01;
    WriteFile(path_, bytes_);
    EXPECT_EQ(UPDATE_CheckCrc(crc_, path_.c_str()), 0);
}

TEST_F(CheckCrcTest, MissingAndUnreadablePackages) {
    const std::string missing = Path("missing.bin");
    StartLog();
    EXPECT_EQ(UPDATE_CheckCrc(crc_, missing.c_str()), -3);
    EXPECT_EQ(LoggedText(), "open file " + missing + " failed!\n");

    StartLog();
    testkit::CaptureStdout();
    // A failed count gives the same -1 as a mismatch; the log text is what separates them. Only a
    // package that cannot be opened has its own code, -3.
    EXPECT_EQ(UPDATE_CheckCrc(crc_, dir_.c_str()), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "read head file failed!");
    EXPECT_EQ(LoggedText(), "Count crc failed!\n");
}

}  // namespace
