// The resource owners: each releases what it holds when it goes out of scope,
// also when an exception leaves the scope, and leaves errno as it found it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/heap_buffer.h"
#include "common/scoped_lock.h"
#include "common/terminal_mode.h"
#include "common/text.h"
#include "common/unique_file.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;

// Returns a path where no file exists yet. The test's own name is part of it, so tests using the
// same short name don't share a file.
std::string ScratchFile(const std::string& name) {
    fs::create_directories(TEST_SCRATCH_DIR);
    std::string path =
        std::string(TEST_SCRATCH_DIR) + "/owners-" + testkit::CurrentTestName() + "-" + name;
    fs::remove(path);
    return path;
}

std::string Contents(const std::string& path) { return testkit::ReadFile(path); }

// ---- streams --------------------------------------------------------------------

TEST(UniqueFile, ScopeEndFlushesAndClosesKeepingErrno) {
    const std::string path = ScratchFile("out");
    {
        UniqueFile f(fopen(path.c_str(), "w"));
        ASSERT_TRUE(f);
        fputs("buffered", f.get());
        // The text is still in the stream's buffer; finding it in the file later proves that the
        // scope end flushed it.
        EXPECT_EQ(Contents(path), "");
        // Set last, so that only the owner's cleanup could change it before the check.
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Contents(path), "buffered");
}

TEST(UniqueFile, MoveClosesTheTargetsStreamAndReleaseGivesOwnershipAway) {
    const std::string first = ScratchFile("first");
    const std::string second = ScratchFile("second");
    UniqueFile a(fopen(first.c_str(), "w"));
    UniqueFile b(fopen(second.c_str(), "w"));
    ASSERT_TRUE(a && b);
    fputs("one", a.get());
    fputs("two", b.get());
    // Assignment must close the stream a held, which flushes "one", while the stream taken from b
    // stays open with "two" unflushed.
    a = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(Contents(first), "one");
    EXPECT_EQ(Contents(second), "");

    FILE* raw = a.Release();
    EXPECT_FALSE(a);
    // After Release the owner is empty, so this must not touch the raw stream. The still empty
    // second file shows that it wasn't closed; the test has to close it itself.
    a.Reset();
    EXPECT_EQ(Contents(second), "");
    fclose(raw);
    EXPECT_EQ(Contents(second), "two");
}

TEST(UniquePipe, CloseGivesTheCommandsStatus) {
    UniquePipe p(popen("echo hi; exit 3", "r"));
    ASSERT_TRUE(p);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, p.get()), nullptr);
    EXPECT_STREQ(line, "hi\n");
    // Close returns a wait status, not the exit code, so it needs the W macros. Once the pipe is
    // gone, a further Close gives -1.
    int status = p.Close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(p);
    EXPECT_EQ(p.Close(), -1);
}

TEST(UniquePipe, ScopeEndWaitsForTheCommand) {
    const std::string path = ScratchFile("late");
    // The command writes nothing to the pipe and creates the file only after a delay, so the file
    // is complete at scope end only if the owner waited.
    const std::string cmd = "sleep 0.2; echo done > '" + path + "'";
    {
        UniquePipe p(popen(cmd.c_str(), "r"));
        ASSERT_TRUE(p);
        errno = EINTR;
    }
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(Contents(path), "done\n");
}

// ---- heap buffers -----------------------------------------------------------------

struct Record {
    // Text and words fit together without padding, so the memcmp below compares nothing but member
    // bytes.
    char text[40];
    unsigned words[6];
};

TEST(HeapBuffer, ZeroFilledEvenWhereTheHeapHeldOtherData) {
    constexpr size_t kCount = 300;
    void* dirty = malloc(kCount * sizeof(Record));
    ASSERT_NE(dirty, nullptr);
    // Dirties a block of the size requested next and frees it, so the allocator is likely to hand
    // the same bytes back; a buffer that skipped the clearing would then show 0xA5.
    memset(dirty, 0xA5, kCount * sizeof(Record));
    free(dirty);

    HeapBuffer<Record> b = HeapBuffer<Record>::Zeroed(kCount);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.size(), kCount);
    const Record zero{};
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(memcmp(&b[i], &zero, sizeof zero), 0) << i;
    }
}

TEST(HeapBuffer, MoveHandsTheArrayOverAndResetKeepsErrno) {
    HeapBuffer<unsigned char> a = HeapBuffer<unsigned char>::Zeroed(64);
    ASSERT_TRUE(a);
    a[63] = 7;
    unsigned char* where = a.get();
    HeapBuffer<unsigned char> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.size(), 0u);
    // The same address shows that the move passed on the array instead of copying it.
    EXPECT_EQ(b.get(), where);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_EQ(b[63], 7);
    errno = ENOMEM;
    b.Reset();
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(b);
    EXPECT_EQ(b.size(), 0u);
}

// Types with initialisers and destructors get them: the buffer makes and ends
// its elements like objects, once each, however it was moved.
struct Counted {
    // Non-zero on purpose: Zeroed must run initialisers, not just clear memory.
    int value = 7;
    FixedText<8> text;
    ~Counted() { ++destroyed; }
    // Shared by all instances, so the test resets it before counting.
    static inline int destroyed = 0;
};

TEST(HeapBuffer, ElementsAreMadeAndEndedOnceEach) {
    Counted::destroyed = 0;
    {
        HeapBuffer<Counted> b = HeapBuffer<Counted>::Zeroed(3);
        ASSERT_TRUE(b);
        for (size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].value, 7);
            EXPECT_STREQ(b[i].text.c_str(), "");
        }
        HeapBuffer<Counted> moved = std::move(b);
        // The moved-from buffer owns nothing, so the count stays 0 here and reaches 3, not 6, when
        // both buffers leave the scope.
        b.Reset();
        EXPECT_EQ(Counted::destroyed, 0);
    }
    EXPECT_EQ(Counted::destroyed, 3);
}

// ---- terminal mode ----------------------------------------------------------------

// A pseudo-terminal in its default (canonical, echoing) mode.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    // Returns just the two bits that cooked and raw mode differ in here: both set by default, 0
    // after cfmakeraw. A function with a return value can't use ASSERT, hence the EXPECT.
    tcflag_t LocalFlags() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t.c_lflag & (ICANON | ECHO);
    }
    // Changes a copy, so the saved mode stays available for the restore. A failed ASSERT leaves
    // only this helper, not the calling test.
    void MakeRaw(const TerminalMode& mode) const {
        termios raw = mode.original();
        cfmakeraw(&raw);
        ASSERT_EQ(mode.Apply(raw, TCSANOW), 0);
        ASSERT_EQ(LocalFlags(), 0u);
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(PtyTest, ModeComesBackAtScopeEnd) {
    ASSERT_EQ(LocalFlags(), ICANON | ECHO);
    {
        TerminalMode mode(slave_);
        ASSERT_TRUE(mode.saved());
        MakeRaw(mode);
        errno = EIO;
    }
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(LocalFlags(), ICANON | ECHO);
}

TEST_F(PtyTest, ModeComesBackWhenAnExceptionLeavesTheScope) {
    try {
        TerminalMode mode(slave_);
        MakeRaw(mode);
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(LocalFlags(), ICANON | ECHO);
}

TEST_F(PtyTest, MovedModeComesBackOnceFromItsNewOwner) {
    {
        TerminalMode outer(slave_);
        {
            // inner takes over the duty to restore, and its scope end brings the default mode back
            // while outer still exists.
            TerminalMode inner(std::move(outer));
            MakeRaw(inner);
            EXPECT_FALSE(outer.saved());
        }
        EXPECT_EQ(LocalFlags(), ICANON | ECHO);
        // The moved-from owner must not apply anything at its own end.
        termios raw{};
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        cfmakeraw(&raw);
        // Makes the terminal raw once more, so a second restore by outer would be visible as
        // ICANON and ECHO coming back.
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    }
    EXPECT_EQ(LocalFlags(), 0u);
}

// The mode of a descriptor that was not a terminal is unknown; when the
// descriptor is a terminal by the end, its mode must be left alone instead
// of being overwritten with an all-zero record.
TEST_F(PtyTest, UnreadModeIsNeverRestored) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int fd = p[0];
    {
        // A pipe has no terminal mode, so the read fails and saved() is false.
        TerminalMode mode(fd);
        EXPECT_FALSE(mode.saved());
        termios zero{};
        EXPECT_EQ(memcmp(&mode.original(), &zero, sizeof zero), 0);
        // Puts the terminal behind the same descriptor number, so a restore at scope end would now
        // succeed and do damage.
        ASSERT_EQ(dup2(slave_, fd), fd);
    }
    EXPECT_EQ(LocalFlags(), ICANON | ECHO);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // A zero record applied by mistake would have cleared these flags too.
    EXPECT_NE(t.c_cflag, 0u);
    close(fd);
    close(p[1]);
}

// ---- locks ------------------------------------------------------------------------

TEST(MutexLock, HeldForTheScopeAndReleasedOnEveryWayOut) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        MutexLock lock(m);
        EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    }
    // A successful trylock takes the mutex, so it has to be unlocked before the next part.
    ASSERT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    try {
        MutexLock lock(m);
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
}

TEST(FileLock, HeldForTheScopeWhileTheDescriptorStaysOpen) {
    const std::string path = ScratchFile("lock");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A second open file description competes for the lock like another
    // process would.
    int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    {
        FileLock lock(fd);
        ASSERT_TRUE(lock.locked());
        // flock belongs to the open file description, so the second open conflicts even within one
        // process; LOCK_NB makes it fail at once instead of hanging the test.
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    // fd is still open here, so it was the owner that released the lock, not a close.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    close(fd);
}

// The destructor also runs on this lock and must cope with holding nothing.
TEST(FileLock, NothingHeldOnABadDescriptor) {
    FileLock lock(-1);
    EXPECT_FALSE(lock.locked());
}

}  // namespace
