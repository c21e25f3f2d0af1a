#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/package.h"
#include "pkg_test_support.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"
#include "testkit/case_name.h"
#include "system_double.h"

using namespace pkgtest;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

class FileStructTest : public ScratchTest {};

TEST_F(FileStructTest, ReadsEntriesInFileOrderAndZeroesTheRest) {
    TestPackage pkg;
    pkg.images = {{.index = 0, .name = "u-boot.bin", .data = "UUUU", .flashOffset = 0x100},
                  {.index = 1, .name = "", .data = ""},
                  {.index = 2, .name = "config.bin", .data = std::string(300, 'c')}};
    const std::string path = Path("Program.bin");
    WriteFile(path, pkg.Bytes());
    testkit::CaptureStdout();
    FileTable table = UPDATE_GetFileStruct(path.c_str());
    EXPECT_EQ(testkit::GetCapturedStdout(), "sub image count 3\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_STREQ(table[0].FileName, "u-boot.bin");
    EXPECT_EQ(table[0].FileLength, 4u);
    EXPECT_EQ(table[0].FileOffset, 4096u);
    EXPECT_EQ(table[0].FlashOffset, 0x100u);
    EXPECT_EQ(table[2].FileOffset, 4100u);
    EXPECT_EQ(table[2].FileLength, 300u);
    // Past the count, and past the table, entries read as empty.
    EXPECT_EQ(table[3].FileLength, 0u);
    EXPECT_EQ(SubImageAt(table, 13).FileOffset, 0u);
    EXPECT_EQ(SubImageAt(table, 14).FileLength, 0u);
    EXPECT_EQ(SubImageAt(table, -1).FileLength, 0u);
}

struct RefusedCase {
    const char* name;
    std::string bytes;
    const char* message;  // %s is the package path
};

// The first two files are plain text shorter than the 4096-byte head. The others are whole
// packages with a count of 0, 15 or 0xFFFFFFFF, just outside or far beyond the accepted range of 1
// to 14.
std::vector<RefusedCase> RefusedCases() {
    TestPackage zero;
    zero.countOverride = 0;
    TestPackage fifteen;
    fifteen.countOverride = 15;
    TestPackage huge;
    huge.countOverride = 0xFFFFFFFF;
    return {
        {"NoCountField", std::string(2048, 'x'), "Read image file failed. BinFile:%s\n"},
        {"PartialCount", std::string(2050, 'x'), "Read image file failed. BinFile:%s\n"},
        {"CountZero", zero.Bytes(), "Read image file failed. BinFile:%s\n"},
        {"CountFifteen", fifteen.Bytes(), "Read image file failed. BinFile:%s\n"},
        {"CountHuge", huge.Bytes(), "Read image file failed. BinFile:%s\n"},
    };
}

class FileStructRefused : public ScratchTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(FileStructRefused, NoTableAndCountCleared) {
    const std::string path = Path("Program.bin");
    WriteFile(path, GetParam().bytes);
    testkit::CaptureStdout();
    const FileTable table = UPDATE_GetFileStruct(path.c_str());
    EXPECT_FALSE(table);
    std::string expected = GetParam().message;
    expected.replace(expected.find("%s"), 2, path);
    EXPECT_EQ(testkit::GetCapturedStdout(), expected);
    EXPECT_EQ(table.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileStructRefused, testing::ValuesIn(RefusedCases()),
                         testkit::CaseName());

// Each table carries the count its own package gave: two read one after the
// other and held at once keep theirs, and a freed table counts nothing.
TEST_F(FileStructTest, TwoTablesKeepTheirOwnCounts) {
    TestPackage three;
    three.images = {{.index = 0, .name = "a", .data = "A"},
                    {.index = 1, .name = "b", .data = "B"},
                    {.index = 2, .name = "c", .data = "C"}};
    TestPackage fourteen;
    for (int i = 0; i < 14; ++i) {
        fourteen.images.push_back({.index = i, .name = "img" + std::to_string(i), .data = "d"});
    }
    const std::string first = Path("first/Program.bin");
    const std::string second = Path("second/Program.bin");
    WriteFile(first, three.Bytes());
    WriteFile(second, fourteen.Bytes());
    testkit::CaptureStdout();
    FileTable one = UPDATE_GetFileStruct(first.c_str());
    FileTable other = UPDATE_GetFileStruct(second.c_str());
    EXPECT_EQ(testkit::GetCapturedStdout(), "sub image count 3\nsub image count 14\n");
    ASSERT_TRUE(one);
    ASSERT_TRUE(other);
    EXPECT_EQ(one.Count(), 3u);
    EXPECT_EQ(other.Count(), 14u);
    EXPECT_STREQ(one[2].FileName, "c");
    EXPECT_EQ(one[3].FileLength, 0u);
    EXPECT_STREQ(other[13].FileName, "img13");
    other.Reset();
    EXPECT_FALSE(other);
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_EQ(one.Count(), 3u);
}

TEST_F(FileStructTest, MissingPackageIsReported) {
    const std::string path = Path("none/Program.bin");
    testkit::CaptureStdout();
    // A package that cannot be opened has its own message, unlike one that opens and is then
    // refused.
    EXPECT_FALSE(UPDATE_GetFileStruct(path.c_str()));
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Get patifition failed. BinFile:" + path + "\n");
}

TEST_F(FileStructTest, FourteenEntriesFillTheTable) {
    TestPackage pkg;
    for (int i = 0; i < 14; ++i) {
        // One data byte per image makes the offsets step by one, so the last entry must lie at
        // 4096 + 13 = 4109.
        pkg.images.push_back({.index = i, .name = "img" + std::to_string(i), .data = "d"});
    }
    const std::string path = Path("Program.bin");
    WriteFile(path, pkg.Bytes());
    testkit::CaptureStdout();
    FileTable table = UPDATE_GetFileStruct(path.c_str());
    testkit::GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_STREQ(table[13].FileName, "img13");
    EXPECT_EQ(table[13].FileOffset, 4096u + 13u);
}

TEST_F(FileStructTest, PackageOfTwoGibibytesIsRefused) {
    const std::string path = Path("Program.bin");
    TestPackage pkg;
    pkg.images = {{.index = 0, .name = "a", .data = "x"}};
    WriteFile(path, pkg.Bytes());
    // Sparse: no data blocks are written.
    ASSERT_EQ(truncate(path.c_str(), int64_t{1} << 31), 0);
    testkit::CaptureStdout();
    EXPECT_FALSE(UPDATE_GetFileStruct(path.c_str()));
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Read image file failed. BinFile:" + path + "\n");

    // One byte less, 2147483647, is the largest size a signed 32-bit number can hold, and it is
    // accepted.
    ASSERT_EQ(truncate(path.c_str(), (int64_t{1} << 31) - 1), 0);
    testkit::CaptureStdout();
    EXPECT_TRUE(UPDATE_GetFileStruct(path.c_str()));
    testkit::GetCapturedStdout();
}

class GetBinFileTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        data_ = RandomBytes(600000, 7);
        pkg_ = Path("Program.bin");
        // Byte n of data_ is at 4096 + n in the file. The head is filled with h, so a copy that
        // starts too early would differ.
        WriteFile(pkg_, std::string(4096, 'h') + data_);
    }
    std::string data_;
    std::string pkg_;
};

struct CopyCase {
    const char* name;
    uint32_t offset;  // from the start of the data area
    uint32_t length;
    // May be less than length: from 599000 only 1000 of the requested 5000 bytes exist, and the
    // copy still returns 0.
    size_t expectBytes;
};

class GetBinFileCopy : public GetBinFileTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(GetBinFileCopy, OutputHoldsTheRequestedBytes) {
    const CopyCase& c = GetParam();
    const std::string out = Path("out.bin");
    WriteFile(out, std::string(1000000, 'z'));  // truncated by the copy
    ASSERT_EQ(UPDATE_GetBinFile(pkg_.c_str(), 4096 + c.offset, c.length, out.c_str()), 0);
    // An offset of 600000 equals the size of data_, for which substr gives an empty string; a
    // larger one would throw.
    EXPECT_EQ(ReadFile(out), data_.substr(c.offset, c.expectBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetBinFileCopy,
    testing::ValuesIn(std::vector<CopyCase>{
        {"Small", 10, 100, 100},
        {"SeveralBuffers", 1, 590000, 590000},
        {"ExactlyOneBuffer", 0, 262144, 262144},
        {"PastTheEndIsShorter", 599000, 5000, 1000},
        {"Empty", 50, 0, 0},
        {"OffsetAtEnd", 600000, 10, 0},
    }),
    testkit::CaseName());

TEST_F(GetBinFileTest, CreatesWithModeFromUmask) {
    const std::string out = Path("busybox");
    // With an empty umask the file gets exactly the mode asked for when it is created.
    mode_t old = umask(0);
    int ret = UPDATE_GetBinFile(pkg_.c_str(), 4096, 4, out.c_str());
    // The umask belongs to the whole process. It is restored before the assertions, because a
    // failing ASSERT leaves the function at once.
    umask(old);
    ASSERT_EQ(ret, 0);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Masking with 07777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// What another process put at the output's name is replaced, never
// written through: a link to another file, a FIFO, a hard link.
struct PlantedCase {
    const char* name;
    void (*plant)(const std::string& out, const std::string& victim);
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class GetBinFilePlanted : public GetBinFileTest, public testing::WithParamInterface<PlantedCase> {};

TEST_P(GetBinFilePlanted, OutputIsANewFile) {
    const std::string out = Path("custom.zip");
    const std::string victim = Path("victim");
    WriteFile(victim, "keep");
    GetParam().plant(out, victim);
    ASSERT_EQ(UPDATE_GetBinFile(pkg_.c_str(), 4096, 100, out.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    // Not read unless it is a file: reading a FIFO would wait for ever.
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(out), data_.substr(0, 100));
    EXPECT_EQ(ReadFile(victim), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Names, GetBinFilePlanted,
    testing::ValuesIn(std::vector<PlantedCase>{
        {"Symlink", [](const std::string& o, const std::string& v) {
             ASSERT_EQ(symlink(v.c_str(), o.c_str()), 0);
         }},
        {"HardLink", [](const std::string& o, const std::string& v) {
             ASSERT_EQ(link(v.c_str(), o.c_str()), 0);
         }},
        {"Fifo", [](const std::string& o, const std::string&) {
             ASSERT_EQ(mkfifo(o.c_str(), 0600), 0);
         }},
    }),
    testkit::CaseName());

struct FailCase {
    const char* name;
    // Also selects how the test provokes the failure, so a new code in the table needs its own
    // branch in the test.
    int expect;
    const char* message;  // %p package path, %o output path
};

class GetBinFileFailure : public GetBinFileTest, public testing::WithParamInterface<FailCase> {};

TEST_P(GetBinFileFailure, CodeAndMessage) {
    const FailCase& c = GetParam();
    std::string pkg = pkg_;
    std::string out = Path("out.bin");
    uint32_t offset = 4096;
    // Two cases share -3. The one whose message names the package gets a missing package, the
    // other an output path in a directory that does not exist.
    if (c.expect == -3 && std::string(c.message).find("%p") != std::string::npos) {
        pkg = Path("missing.bin");
    } else if (c.expect == -3) {
        out = Path("no/such/dir/out.bin");
    } else if (c.expect == -4) {
        // This is 2147483648, one past the signed 32-bit range, and the failure must come from the
        // seek rather than as an empty copy.
        offset = 0x80000000u;
    } else if (c.expect == -5) {
        pkg = dir_;  // a directory opens read-only and fails to read
    }
    testkit::CaptureStdout();
    StartLog();
    EXPECT_EQ(UPDATE_GetBinFile(pkg.c_str(), offset, 10, out.c_str()), c.expect);
    std::string expected = c.message;
    // The read failure message has no placeholder, so the replacement is made only where one is
    // found.
    if (auto at = expected.find("%p"); at != std::string::npos) {
        expected.replace(at, 2, pkg);
    }
    if (auto at = expected.find("%o"); at != std::string::npos) {
        expected.replace(at, 2, out);
    }
    // The same text must appear on standard output and in the log.
    EXPECT_EQ(testkit::GetCapturedStdout(), expected);
    EXPECT_EQ(LoggedText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetBinFileFailure,
    testing::ValuesIn(std::vector<FailCase>{
        {"PackageMissing", -3, "Get Binfile: %p failed\n"},
        {"OutputNotCreatable", -3, "open pszUnpackFileName file:%o. fail\n"},
        {"OffsetBeyondSignedRange", -4, "lseek image file failed. BinFile:%p\n"},
        {"ReadFails", -5, "read bin file fail\n"},
    }),
    testkit::CaseName());

TEST_F(GetBinFileTest, UnpackUpdateLogsAndCopies) {
    UPDATE_FILE_INFO_S updater{};
    snprintf(updater.FileName, sizeof updater.FileName, "%s", "Update.bin");
    updater.FileOffset = 4096 + 5;
    updater.FileLength = 1000;
    const std::string out = Path("busybox");
    StartLog();
    testkit::CaptureStdout();
    // Sends the output to the scratch directory in place of the fixed path in kUnpackedUpdater, so
    // nothing outside the test's directory is written.
    testsupport::MovedPaths unpackTo({{kUnpackedUpdater, out}});
    // The entry's offset of 4096 + 5 counts from the start of the file: it shows as 4101 in the
    // log and selects data_ from byte 5.
    ASSERT_EQ(UPDATE_UnpackUpdate(updater, pkg_.c_str()), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(LoggedText(), "replace update ......\nread FileName:Update.bin, FileLength:1000, "
                            "FileOffset: 4101, pszBinFile: " +
                                pkg_ + "\n");
    EXPECT_EQ(ReadFile(out), data_.substr(5, 1000));

    const std::string bad = Path("no/dir/busybox");
    StartLog();
    // Changing the map redirects the next call too; the -3 of the output that cannot be created is
    // passed on by the unpacking.
    unpackTo.moved[kUnpackedUpdater] = bad;
    EXPECT_EQ(UPDATE_UnpackUpdate(updater, pkg_.c_str()), -3);
    // Searches the log instead of comparing it, since other lines come before the failure.
    EXPECT_NE(LoggedText().find("unpack update to " + bad + " failed.\n"), std::string::npos);
}

struct DirCase {
    const char* name;
    std::string path;
    int expect;
    const char* dir;
};

class PackageDirCases : public testing::TestWithParam<DirCase> {};

TEST_P(PackageDirCases, DirectoryOrRefusal) {
    const DirCase& c = GetParam();
    PackageDir dir;
    // A refusal must leave the caller's directory alone, so the refused cases expect this text
    // back.
    dir.Assign("untouched");
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_GetPackageDir(c.path.c_str(), &dir), c.expect);
    std::string out = testkit::GetCapturedStdout();
    EXPECT_STREQ(dir.c_str(), c.dir);
    if (c.expect == 0) {
        EXPECT_EQ(out, "");
    } else if (c.path.find("Program.bin") == std::string::npos) {
        EXPECT_EQ(out, "update invalid bin file " + c.path + " (no Program.bin).\n");
    } else {
        // The size in the message is the length of the path before the package name, here 512, one
        // over the limit of 511.
        EXPECT_EQ(out, "update invalid bin file " + c.path + " (unexpected size " +
                           std::to_string(c.path.find("Program.bin")) + ", max 511).\n");
    }
}

// The directory keeps its trailing slash, but a bare file name gives a single dot. The first
// occurrence of the name ends the directory, even if it is itself a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageDirCases,
    testing::ValuesIn(std::vector<DirCase>{
        {"Usb", "/mnt/usb/Program.bin", 0, "/mnt/usb/"},
        {"Tmp", "/tmp/Program.bin", 0, "/tmp/"},
        {"BareName", "Program.bin", 0, "."},
        {"NameWithSuffix", "/a/b/Program.bin.old", 0, "/a/b/"},
        {"FirstOccurrence", "/x/Program.bin/Program.bin", 0, "/x/"},
        {"NoPackageName", "/mnt/usb/program.bin", -1, "untouched"},
        {"PrefixOf512", std::string("/").append(511, 'd').append("Program.bin"), -1, "untouched"},
    }),
    testkit::CaseName());

// The one case whose expected directory is too long for the table above.
TEST(PackageDirLimit, PrefixOf511IsKept) {
    // One slash and 510 letters make 511 characters, the longest directory accepted.
    const std::string prefix = std::string("/").append(510, 'd');
    PackageDir dir;
    ASSERT_EQ(UPDATE_GetPackageDir((prefix + "Program.bin").c_str(), &dir), 0);
    EXPECT_EQ(std::string(dir.c_str()), prefix);
}

class DelEncryptFlagTest : public ScratchTest {};

struct FlagCase {
    const char* name;
    std::string head;
    int expect;
    std::string headAfter;  // text up to the first NUL
};

class DelEncryptFlag : public DelEncryptFlagTest, public testing::WithParamInterface<FlagCase> {};

// The head is cut right after its second-last separator by a NUL. A$B$C$D$E$ECI has five
// separators and keeps the text up to the fourth, A$B$C$D$; with fewer than two there is nothing
// to cut and the call returns -1.
TEST_P(DelEncryptFlag, CutsBeforeTheKeyText) {
    const FlagCase& c = GetParam();
    TestPackage pkg;
    pkg.head = c.head;
    // A long run of one letter in the compatibility text makes a write past the head block show
    // up.
    pkg.compat = std::string(1279, 'L');
    const std::string path = Path("Program.bin");
    const std::string before = pkg.Bytes();
    WriteFile(path, before);
    EXPECT_EQ(UPDATE_DelEncryptFlag(path.c_str()), c.expect);
    const std::string after = ReadFile(path);
    // The cut is made in place and does not shorten the file, since the images are found by their
    // offsets.
    ASSERT_EQ(after.size(), before.size());
    // c_str() makes the comparison stop at the first NUL, so bytes behind the cut within the head
    // are not checked here.
    EXPECT_EQ(std::string(after.c_str()), c.headAfter);
    // Nothing outside the head block changes.
    EXPECT_EQ(after.substr(256), before.substr(256));
    if (c.expect != 0) {
        EXPECT_EQ(after, before);
    }
}

// HeadWithoutNul fills the 256 bytes exactly (240 + 1 + 7 + 1 + 7), so the search for separators
// has to end with the block and not at a NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelEncryptFlag,
    testing::ValuesIn(std::vector<FlagCase>{
        {"SixFields", "A$B$C$D$E$ECI", 0, "A$B$C$D$"},
        {"LongKeyText", "A$B$C$D$" + std::string(100, 'k') + "$ECI", 0, "A$B$C$D$"},
        {"TwoSeparators", "A$B$C", 0, "A$"},
        {"OneSeparator", "A$ECI", -1, "A$ECI"},
        {"NoSeparator", "ABC", -1, "ABC"},
        {"CutNearBlockEnd", std::string(250, 'a') + "$b$c", 0, std::string(250, 'a') + "$"},
        {"HeadWithoutNul", std::string(240, 'a') + "$bbbbbbb$" + std::string(7, 'c'), 0,
         std::string(240, 'a') + "$"},
    }),
    testkit::CaseName());

TEST_F(DelEncryptFlagTest, MissingPackageFails) {
    EXPECT_EQ(UPDATE_DelEncryptFlag(Path("none.bin").c_str()), -1);
}

struct SplitCase {
    const char* name;
    uint32_t length;
    // Whole units of 272 bytes expected in each piece, so kDecryptPieces values are needed.
    std::vector<uint32_t> units;
};

class SplitDecryptParts : public testing::TestWithParam<SplitCase> {};

// The units are shared out evenly and the first pieces take one more each until the remainder is
// used up: 7 units give 2, 2, 2, 1. Bytes after the last whole unit belong to no piece, such as
// the 100 left over from 272 * 4 + 100.
TEST_P(SplitDecryptParts, WholeUnitsBackToBack) {
    UPDATE_FILE_INFO_S entry{};
    snprintf(entry.FileName, sizeof entry.FileName, "%s", "program.bin");
    entry.FileOffset = 10000;
    entry.FileLength = GetParam().length;
    entry.FlashOffset = 0x1234;
    UPDATE_FILE_INFO_S pieces[kDecryptPieces];
    // Fills the pieces with a pattern so that a field the split leaves unset does not pass as
    // zero.
    memset(pieces, 0x55, sizeof pieces);
    UPDATE_SplitDecryptParts(entry, pieces);
    uint32_t start = 10000;
    for (int i = 0; i < kDecryptPieces; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(pieces[i].FileName, "program.bin");
        // Each piece starts where the one before ended. A piece without units has length 0 and
        // still gets this offset; for 271 bytes all of them start at 10000.
        EXPECT_EQ(pieces[i].FileOffset, start);
        EXPECT_EQ(pieces[i].FileLength, GetParam().units[i] * 272);
        start += pieces[i].FileLength;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitDecryptParts,
    testing::ValuesIn(std::vector<SplitCase>{
        {"FourUnitsAndATail", 272 * 4 + 100, {1, 1, 1, 1}},
        {"SixUnits", 272 * 6, {2, 2, 1, 1}},
        {"SevenUnits", 272 * 7, {2, 2, 2, 1}},
        {"ThreeUnits", 272 * 3 + 271, {1, 1, 1, 0}},
        {"LessThanAUnit", 271, {0, 0, 0, 0}},
        {"Large", 272 * 1000003, {250001, 250001, 250001, 250000}},
    }),
    testkit::CaseName());

}  // namespace
