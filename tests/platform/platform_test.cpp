// The device is 32-bit ARM: these checks run wherever the test binary runs
// (natively, under the emulator, in the sandbox) and fail when the build or
// the harness does not give what the rest of the code assumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include "testkit/case_name.h"

namespace {

// A cross build's tests must really execute target code: the kernel (or the
// emulator) reports the machine the binary was built for.
TEST(PlatformTest, RunsOnTheBuildTarget) {
    struct utsname u {};
    ASSERT_EQ(0, uname(&u)) << strerror(errno);
    const std::string machine = u.machine;
    const std::string target = UPDATE_TEST_TARGET_PROCESSOR;
    EXPECT_EQ(0u, machine.rfind(target, 0)) << "built for " << target << ", running on " << machine;
}

struct OffsetCase {
    const char* name;
    uint64_t offset;
};

// Package offsets and flash positions pass 2 GiB; on the 32-bit device only
// large-file offsets reach them.
const OffsetCase kOffsets[] = {
    {.name = "Below2GiB", .offset = (uint64_t{1} << 31) - 4},
    {.name = "At2GiB", .offset = uint64_t{1} << 31},
    {.name = "Past4GiB", .offset = (uint64_t{1} << 32) + 3},
};

class LargeOffsetTest : public ::testing::TestWithParam<OffsetCase> {
protected:
    void SetUp() override {
        path_ = std::string(UPDATE_TEST_SCRATCH_DIR) + "/platform_sparse_" + GetParam().name;
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd_, 0) << path_ << ": " << strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        unlink(path_.c_str());
    }
    std::string path_;
    int fd_ = -1;
};

TEST_P(LargeOffsetTest, WritesAndReadsBackAtOffset) {
    const uint64_t at = GetParam().offset;
    static_assert(sizeof(off_t) == 8, "off_t must be 64 bits");
    const char marker[4] = {'U', 'P', 'D', '\x7f'};
    ASSERT_EQ(ssize_t{4}, pwrite(fd_, marker, 4, static_cast<off_t>(at))) << strerror(errno);

    struct stat st {};
    ASSERT_EQ(0, fstat(fd_, &st)) << strerror(errno);
    EXPECT_EQ(at + 4, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(static_cast<off_t>(at + 4), lseek(fd_, 0, SEEK_END));

    char back[5] = {};
    ASSERT_EQ(ssize_t{4}, pread(fd_, back, 4, static_cast<off_t>(at))) << strerror(errno);
    EXPECT_EQ(0, memcmp(marker, back, 4));
    // The byte before the marker was never written: a hole reads as zero.
    ASSERT_EQ(ssize_t{1}, pread(fd_, back, 1, static_cast<off_t>(at - 1)));
    EXPECT_EQ('\0', back[0]);
}

INSTANTIATE_TEST_SUITE_P(Offsets, LargeOffsetTest, ::testing::ValuesIn(kOffsets),
                         testkit::CaseName());

}  // namespace
