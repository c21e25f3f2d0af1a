// The record a decrypting step leaves for the checks of later steps: a check
// of the very package it decrypted compares with the plain bytes' CRC and
// digest; anything else compares with the head's values as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "package/crc.h"
#include "package/plain_record.h"
#include "package/signature.h"
#include "pkg_test_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

using pkgtest::ScratchTest;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

constexpr size_t kPackageSize = 4096 + 3 * 272 + 5;

struct HeadValues {
    uint32_t crc = 0;
    uint8_t digSig[kDigSigBufSize] = {};
};

HeadValues ValuesOf(const std::string& path) {
    HeadValues v;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    PackageDigest d{};
    EXPECT_EQ(UPDATE_CountCrc(fd.get(), &v.crc), 0);
    EXPECT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
    memcpy(v.digSig, d, kDigestSize);
    return v;
}

// Rewrites bytes of the file in place (same inode), as the decryption does,
// and moves its modification time, which a coarse clock might not.
void RewriteInPlace(const std::string& path, size_t at, const std::string& bytes, long bump) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + bump) % 1000000000;
    ASSERT_EQ(futimens(fd.get(), times), 0);
}

class PlainRecordTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        paths_.moved[kPlainRecordPath] = Path("record");
        package_ = Path("Program.bin");
        ASSERT_TRUE(WriteFile(package_, RandomBytes(kPackageSize, 11)));
        encrypted_ = ValuesOf(package_);
        // The in-place decryption: sub-image bytes and the head's marker.
        RewriteInPlace(package_, 4096 + 17, RandomBytes(600, 12), 1000);
        RewriteInPlace(package_, 200, std::string(16, '\0'), 1000);
        plain_ = ValuesOf(package_);
        ASSERT_NE(plain_.crc, encrypted_.crc);
    }

    testsupport::MovedPaths paths_;
    std::string package_;
    HeadValues encrypted_;
    HeadValues plain_;
};

// The decrypted package passes the checks of a later step through the
// record, and only through it.
TEST_F(PlainRecordTest, LaterCheckOfTheDecryptedPackageUsesItsPlainValues) {
    EXPECT_EQ(UPDATE_CheckCrc(encrypted_.crc, package_.c_str()), -1);
    EXPECT_EQ(UPDATE_CheckDigSig(package_.c_str(), encrypted_.digSig), -1);

    ASSERT_EQ(RecordPlainPackage(package_.c_str(), encrypted_.crc, encrypted_.digSig), 0);
    struct stat st {};
    ASSERT_EQ(stat(Path("record").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(Path("record.new")));

    const CheckReference ref = ReferenceForCheck(package_.c_str(), encrypted_.crc, encrypted_.digSig);
    EXPECT_TRUE(ref.Plain);
    EXPECT_EQ(ref.Crc, plain_.crc);
    EXPECT_EQ(0, memcmp(ref.DigSig, plain_.digSig, kDigSigBufSize));
    EXPECT_EQ(UPDATE_CheckCrc(ref.Crc, package_.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckDigSig(package_.c_str(), ref.DigSig), 0);

    // The relaunched updater of a first-stage run finds the package under
    // the hard link that kept it, and under its name again after the rename.
    ASSERT_EQ(link(package_.c_str(), Path("lnProgram.bin").c_str()), 0);
    EXPECT_TRUE(ReferenceForCheck(Path("lnProgram.bin").c_str(), encrypted_.crc, encrypted_.digSig)
                    .Plain);
    ASSERT_EQ(unlink(package_.c_str()), 0);
    ASSERT_EQ(rename(Path("lnProgram.bin").c_str(), package_.c_str()), 0);
    EXPECT_TRUE(ReferenceForCheck(package_.c_str(), encrypted_.crc, encrypted_.digSig).Plain);

    ForgetPlainPackage();
    EXPECT_FALSE(std::filesystem::exists(Path("record")));
    EXPECT_FALSE(ReferenceForCheck(package_.c_str(), encrypted_.crc, encrypted_.digSig).Plain);
}

// What must make the check fall back to the head's values, so that a changed
// package still fails it.
struct Where {
    std::string package;
    std::string record;
    std::string dir;
};

struct FallbackCase {
    const char* name;
    void (*change)(const Where& at, HeadValues& head);
};

const FallbackCase kFallbackCases[] = {
    {"ByteChangedAfterwards",
     [](const Where& at, HeadValues&) { RewriteInPlace(at.package, 4096 + 1, "X", 2000); }},
    {"SameBytesAnotherFile",
     [](const Where& at, HeadValues&) {
         const std::string bytes = ReadFile(at.package);
         ASSERT_EQ(unlink(at.package.c_str()), 0);
         ASSERT_TRUE(WriteFile(at.package, bytes));
     }},
    {"OtherHeadCrc", [](const Where&, HeadValues& head) { head.crc ^= 1; }},
    {"OtherDigSig", [](const Where&, HeadValues& head) { head.digSig[31] ^= 1; }},
    {"RecordCut",
     [](const Where& at, HeadValues&) { ASSERT_EQ(truncate(at.record.c_str(), 60), 0); }},
    {"RecordMissing",
     [](const Where& at, HeadValues&) { ASSERT_EQ(unlink(at.record.c_str()), 0); }},
    {"RecordALink",
     [](const Where& at, HeadValues&) {
         const std::string elsewhere = at.dir + "/elsewhere";
         ASSERT_EQ(rename(at.record.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), at.record.c_str()), 0);
     }},
};

class PlainRecordFallbackTest : public PlainRecordTest,
                                public testing::WithParamInterface<FallbackCase> {};

TEST_P(PlainRecordFallbackTest, ChecksTheHeadValues) {
    ASSERT_EQ(RecordPlainPackage(package_.c_str(), encrypted_.crc, encrypted_.digSig), 0);
    HeadValues head = encrypted_;
    ASSERT_NO_FATAL_FAILURE(GetParam().change({package_, Path("record"), dir_}, head));
    const CheckReference ref = ReferenceForCheck(package_.c_str(), head.crc, head.digSig);
    EXPECT_FALSE(ref.Plain);
    EXPECT_EQ(ref.Crc, head.crc);
    EXPECT_EQ(0, memcmp(ref.DigSig, head.digSig, kDigSigBufSize));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainRecordFallbackTest, testing::ValuesIn(kFallbackCases),
                         testkit::CaseName());

// A package that cannot be read leaves no record, and removes an old one.
TEST_F(PlainRecordTest, UnreadablePackageLeavesNoRecord) {
    ASSERT_EQ(RecordPlainPackage(package_.c_str(), encrypted_.crc, encrypted_.digSig), 0);
    StartLog();
    EXPECT_EQ(RecordPlainPackage(Path("absent.bin").c_str(), 1, encrypted_.digSig), -1);
    EXPECT_FALSE(std::filesystem::exists(Path("record")));
    EXPECT_EQ(LoggedText(), "record of the decrypted package failed.\n");
}

}  // namespace
