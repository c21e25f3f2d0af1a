// Positional reads and writes: the bytes they move, the counts they return
// when the file ends or a write stops part way, and the file offset they
// leave alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

constexpr char kContent[] = "0123456789";
constexpr char kData[] = "abcdefgh";

enum class Op { Read, Write };

struct PositionalCase {
    const char* name;
    Op op;
    int openFlags;
    size_t len;  // a write writes the first len bytes of kData
    int64_t pos;
    // A file size limit for the call, which then runs in a child: writes at
    // or past it fail.
    rlim_t sizeLimit;
    ssize_t result;
    // A read: the bytes it read; a write: the whole file afterwards.
    std::string bytes;
};

const PositionalCase kCases[] = {
    {"ReadStopsAtEndOfFile", Op::Read, O_RDONLY, 8, 6, 0, 4, "6789"},
    {"ReadPastEndOfFileGetsNothing", Op::Read, O_RDONLY, 4, 12, 0, 0, ""},
    {"ReadErrorOnWriteOnlyFile", Op::Read, O_WRONLY, 4, 0, 0, -1, ""},
    {"WriteInsideTheFile", Op::Write, O_RDWR, 4, 3, 0, 4, "012abcd789"},
    // The limit lets the first write put 4 bytes; the next one fails.
    {"WriteCutByTheSizeLimitCountsWhatLanded", Op::Write, O_RDWR, 8, 12, 16, 4,
     std::string("0123456789\0\0abcd", 16)},
    {"WriteFailingFirstIsMinusOne", Op::Write, O_RDWR, 8, 16, 16, -1, kContent},
    {"WriteErrorOnReadOnlyFile", Op::Write, O_RDONLY, 4, 0, 0, -1, kContent},
};

constexpr ssize_t kResultSize = sizeof(ssize_t);

// Calls WriteFullAt in a child under a file size limit; returns its result.
ssize_t WriteUnderLimit(int fd, size_t len, int64_t pos, rlim_t limit) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return -2;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // Past the limit a write fails with EFBIG instead of killing.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        ssize_t result = -2;
        if (setrlimit(RLIMIT_FSIZE, &lim) == 0) {
            result = WriteFullAt(fd, kData, len, pos);
        }
        _exit(write(pipeFds[1], &result, sizeof result) == kResultSize ? 0 : 1);
    }
    close(pipeFds[1]);
    ssize_t result = -2;
    if (pid < 0 || ReadFull(pipeFds[0], &result, sizeof result) != kResultSize) {
        ADD_FAILURE() << "no result from the writing child";
    }
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return result;
}

class PositionalIo : public testing::TestWithParam<PositionalCase> {
protected:
    void SetUp() override {
        dir_ = std::string(TEST_SCRATCH_DIR) + "/file_io/" + testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
        path_ = dir_ + "/file";
        ASSERT_TRUE(testkit::WriteFile(path_, kContent));
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string dir_;
    std::string path_;
};

TEST_P(PositionalIo, MovesTheBytesAtTheOffset) {
    const PositionalCase& c = GetParam();
    UniqueFd fd(open(path_.c_str(), c.openFlags | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << strerror(errno);

    if (c.op == Op::Read) {
        char buf[sizeof kContent] = {};
        ASSERT_LE(c.len, sizeof buf);
        const ssize_t got = ReadFullAt(fd.get(), buf, c.len, c.pos);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), c.bytes);
        EXPECT_EQ(testkit::ReadFile(path_), kContent);
    } else {
        ASSERT_LE(c.len, strlen(kData));
        const ssize_t put = c.sizeLimit != 0 ? WriteUnderLimit(fd.get(), c.len, c.pos, c.sizeLimit)
                                             : WriteFullAt(fd.get(), kData, c.len, c.pos);
        EXPECT_EQ(put, c.result);
        EXPECT_EQ(testkit::ReadFile(path_), c.bytes);
    }
    // Positional calls leave the offset where the open put it (a writing
    // child shares it with the test).
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionalIo, testing::ValuesIn(kCases), testkit::CaseName());

}  // namespace
