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

TEST(Crc32Mpeg2, CheckValue) {
    EXPECT_EQ(Crc32Mpeg2Update(kCrcInit, "123456789", 9), 0x0376E6E7u);
    EXPECT_EQ(Crc32Mpeg2Bytewise(kCrcInit, "123456789", 9), 0x0376E6E7u);
    // Not the reflected CRC-32 of the boot environment (0xCBF43926 after its
    // final xor).
    EXPECT_NE(Crc32Mpeg2Update(kCrcInit, "123456789", 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
}

struct SplitCase {
    const char* name;
    size_t piece;
};

class Crc32Chunking : public testing::TestWithParam<SplitCase> {};

// The sliced loop must agree with the byte loop for every split and every
// alignment of the pieces.
TEST_P(Crc32Chunking, SameResultForAnySplit) {
    static const std::string data = RandomBytes(1 << 20, 3);
    const uint32_t whole = Crc32Mpeg2Bytewise(kCrcInit, data.data(), data.size());
    uint32_t reg = kCrcInit;
    for (size_t at = 0; at < data.size(); at += GetParam().piece) {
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
    UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    uint32_t crc = 7;
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(dir.get(), &crc), -5);
    EXPECT_EQ(testkit::GetCapturedStdout(), "read head file failed!");

    const std::string path = Path("big.bin");
    WriteFile(path, "x");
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
    EXPECT_EQ(UPDATE_CheckCrc(crc_, dir_.c_str()), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "read head file failed!");
    EXPECT_EQ(LoggedText(), "Count crc failed!\n");
}

}  // namespace
