/*
 * Checks how version facts are read from files, shown to the user and kept in an update history.
 * Sources() points the device paths at scratch files that do not exist yet, and each test writes
 * only the ones it wants found. The reading functions are tested alone first, then together
 * through UPDATE_ShowVersion, which also takes the board type from g_board. The history tests need
 * no moved paths, since UPDATE_CountRecords and UPDATE_TrimRecords are given the file name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/version.h"
#include "pkg_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/case_name.h"

using namespace pkgtest;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

// Shared by the tests in this file and not reset by the fixture, so a test that prints the board
// type sets it first.
std::string g_board = "Unknown";

// The version files in the scratch directory, the board type from g_board.
class VersionFacts : public testsupport::MovedPaths {
public:
    int ReadBoardType(char (&buf)[kBoardTypeSize]) override {
        snprintf(buf, sizeof buf, "%s", g_board.c_str());
        return 0;
    }
};

class VersionTest : public ScratchTest {
protected:
    // Moves the device's version files into the scratch directory.
    void Sources() {
        // The two record files get different names, unlike a setup with one shared file, so a test
        // can tell which of them was read.
        primary_ = Path("program.version");
        fallback_ = Path("root.version");
        uboot_ = Path("uboot_rev");
        sys_.moved[kVersionFile] = primary_;
        sys_.moved[kVersionFallback] = fallback_;
        sys_.moved[kUbootRevFile] = uboot_;
    }
    std::string primary_;
    std::string fallback_;
    std::string uboot_;
    VersionFacts sys_;
};

struct RecordCase {
    const char* name;
    std::string record;
    const char* pub;
    const char* newPub;
    const char* inner;
    const char* date;
    const char* time;
};

class VersionRecord : public VersionTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(VersionRecord, FieldsFromLines) {
    const RecordCase& c = GetParam();
    Sources();
    WriteFile(primary_, c.record);
    InstalledVersion v;
    // The preset text shows which fields a record leaves alone. Date and time stay empty
    // beforehand, so their expected value without a BUILD line is "".
    v.PubVersion.Assign("preset");
    v.NewPubVersion.Assign("preset");
    v.InnerVersion.Assign("preset");
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    EXPECT_STREQ(v.PubVersion.c_str(), c.pub);
    EXPECT_STREQ(v.NewPubVersion.c_str(), c.newPub);
    EXPECT_STREQ(v.InnerVersion.c_str(), c.inner);
    EXPECT_STREQ(v.BuildDate.c_str(), c.date);
    EXPECT_STREQ(v.BuildTime.c_str(), c.time);
}

// A prefix counts only at the very start of a line, so " PUB: Y" is ignored. The value is the
// first word after it, without tabs, trailing words or the carriage return. A prefix with no word
// behind it keeps the old value, a repeated one overwrites it, and the last line needs no line
// end.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionRecord,
    testing::ValuesIn(std::vector<RecordCase>{
        {"Full",
         "PUB: B0129P30\nNEW: B0129P31\nINN: KQLTV700R013B03\nBUILD: 2016-5-20 10:11:12\n",
         "B0129P30", "B0129P31", "KQLTV700R013B03", "2016-5-20", "10:11:12"},
        {"OnlyInner", "INN:KQLTV700R013B03\n", "preset", "preset", "KQLTV700R013B03", "", ""},
        {"LastLineWins", "PUB: A\nPUB: B\n", "B", "preset", "preset", "", ""},
        {"FirstWordOnly", "PUB:\tB0129 trailing words\r\n", "B0129", "preset", "preset", "", ""},
        {"OtherLinesIgnored", "# PUB: X\nVERSION: 1\n PUB: Y\nINN: Z", "preset", "preset", "Z", "",
         ""},
        {"PrefixWithoutWord", "PUB:\nINN:   \n", "preset", "preset", "preset", "", ""},
        {"DateWithoutTime", "BUILD: 2020-01-02\n", "preset", "preset", "preset", "2020-01-02", ""},
    }),
    testkit::CaseName());

TEST_F(VersionTest, OverlongValueIsCutTo123Characters) {
    Sources();
    WriteFile(primary_, "PUB:" + std::string(200, 'A') + "INN:X\nNEW: n\n");
    InstalledVersion v;
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    // 127 characters per line read; the rest of the line is not a line.
    EXPECT_EQ(std::string(v.PubVersion.c_str()), std::string(123, 'A'));
    EXPECT_TRUE(v.InnerVersion.Empty());
    // Reading picks up again at the next real line after the long one.
    EXPECT_STREQ(v.NewPubVersion.c_str(), "n");
}

TEST_F(VersionTest, FallbackOnlyWhenThePrimaryDoesNotExist) {
    Sources();
    WriteFile(fallback_, "INN: fallback\n");
    InstalledVersion v;
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    EXPECT_STREQ(v.InnerVersion.c_str(), "fallback");
    // Now both files exist with different contents, so the second read shows that the primary
    // wins.
    WriteFile(primary_, "INN: primary\n");
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    EXPECT_STREQ(v.InnerVersion.c_str(), "primary");
}

TEST_F(VersionTest, NoRecordGivesUnknown) {
    Sources();
    InstalledVersion v;
    // Marks a field that a failed read must leave alone; the three versions are overwritten with
    // Unknown instead.
    v.BuildDate.Assign("kept");
    StartLog();
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_GetVersion(&v), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "open version file error\n");
    EXPECT_EQ(LoggedText(), "open version file error\n");
    EXPECT_STREQ(v.PubVersion.c_str(), "Unknown");
    EXPECT_STREQ(v.NewPubVersion.c_str(), "Unknown");
    EXPECT_STREQ(v.InnerVersion.c_str(), "Unknown");
    EXPECT_STREQ(v.BuildDate.c_str(), "kept");
}

struct UbootCase {
    const char* name;
    std::string content;  // "<none>": no file
    int expect;
    std::string value;
};

class UbootVersion : public VersionTest, public testing::WithParamInterface<UbootCase> {};

TEST_P(UbootVersion, FirstLineLessItsEnd) {
    Sources();
    // The marker keeps a missing file apart from an empty one, which is written with no content.
    if (GetParam().content != "<none>") {
        WriteFile(uboot_, GetParam().content);
    }
    VersionText v;
    EXPECT_EQ(UPDATE_GetUbootVersion(&v), GetParam().expect);
    EXPECT_EQ(std::string(v.c_str()), GetParam().value);
}

// Only the first line is used, and its last character is dropped whatever it is: "U-17" without a
// line end becomes "U-1". Long lines are cut to 127 characters. An empty file is treated like a
// missing one, with -1 and Unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, UbootVersion,
    testing::ValuesIn(std::vector<UbootCase>{
        {"TwoLines", "U-17 2019\nsecond\n", 0, "U-17 2019"},
        {"NoLineEnd", "U-17", 0, "U-1"},
        {"Long", std::string(300, 'r') + "\n", 0, std::string(127, 'r')},
        {"Empty", "", -1, "Unknown"},
        {"Missing", "<none>", -1, "Unknown"},
    }),
    testkit::CaseName());

TEST_F(VersionTest, RevisionPathIsQuotedForTheShell) {
    Sources();
    // The name holds a single quote, a command substitution and spaces. Unquoted, a shell would
    // split it or try to run x, and R7 would not be read.
    const std::string odd = Path("it's $(x) rev");
    WriteFile(odd, "R7\n");
    sys_.moved[kUbootRevFile] = odd;
    VersionText v;
    ASSERT_EQ(UPDATE_GetUbootVersion(&v), 0);
    EXPECT_STREQ(v.c_str(), "R7");
}

struct SuffixCase {
    const char* name;
    std::string text;
    const char* date;
    std::string expect;
};

class BuildDateSuffix : public testing::TestWithParam<SuffixCase> {};

TEST_P(BuildDateSuffix, Appended) {
    VersionText t;
    t.Assign(GetParam().text);
    AppendBuildDateSuffix(&t, GetParam().date);
    EXPECT_EQ(std::string(t.c_str()), GetParam().expect);
}

// The suffix is a dot and two digits each for year, month and day, so 2016-5-20 becomes .160520.
// Parts that cannot be read count as 00, which makes a lone 2016 .160000. The text is limited to
// 127 characters: after 125 of them only ".1" still fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildDateSuffix,
    testing::ValuesIn(std::vector<SuffixCase>{
        {"Date", "B0129P31", "2016-5-20", "B0129P31.160520"},
        {"TwoDigitFields", "V", "2009-12-01", "V.091201"},
        {"Missing", "V", "", "V.000000"},
        {"Unreadable", "V", "May 2016", "V.000000"},
        {"YearOnly", "V", "2016", "V.160000"},
        {"KeptTo127", std::string(125, 'v'), "2016-5-20", std::string(125, 'v') + ".1"},
    }),
    testkit::CaseName());

TEST_F(VersionTest, ShowVersionModes) {
    Sources();
    WriteFile(primary_,
                   "PUB: B0129P30\nNEW: B0129P31\nINN: KQLTV700R013B03\nBUILD: 2016-5-20 10:11\n");
    WriteFile(uboot_, "U-17\n");
    g_board = "BOARD-A";
    StartLog();
    testkit::CaptureStdout();
    UPDATE_ShowVersion(0);
    // Mode 0 prints the inner version alone, although all the other facts are available.
    EXPECT_EQ(testkit::GetCapturedStdout(), "Inerversion: KQLTV700R013B03\n");
    testkit::CaptureStdout();
    UPDATE_ShowVersion(20);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Current version: B0129P30\n"
              "New Pub version: B0129P31.160520\n"
              "Inerversion: KQLTV700R013B03\n"
              "Board type: BOARD-A\n"
              "Uboot version: U-17\n"
              "Build date: 2016-5-20 10:11\n");
    // The display is not logged.
    EXPECT_EQ(LoggedText(), "");
}

TEST_F(VersionTest, ShowVersionWithNothingKnown) {
    Sources();
    WriteFile(primary_, "INN: KQLTV700R013B03\n");
    g_board = "Unknown";
    testkit::CaptureStdout();
    UPDATE_ShowVersion(20);
    // UPDATE_GetVersion succeeds here and leaves absent fields alone, so Unknown for PUB and NEW
    // has to come from the display side. The date suffix is added to that word as well. Empty date
    // and time leave two spaces, one from the label and one that separates them.
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Current version: Unknown\n"
              "New Pub version: Unknown.000000\n"
              "Inerversion: KQLTV700R013B03\n"
              "Board type: Unknown\n"
              "Uboot version: Unknown\n"
              "Build date:  \n");
}

class RecordsTest : public ScratchTest {
protected:
    // Builds n records of three lines each, numbered from first. The numbers make the records
    // distinct, so a trimmed file can be compared with Records() started at a later number.
    static std::string Records(int n, int first = 1) {
        std::string s;
        for (int i = first; i < first + n; ++i) {
            s += "Previous Verion: P" + std::to_string(i) + "\nUpgraded Verion: U" +
                 std::to_string(i) + "\nMon Jan  " + std::to_string(i) + " 00:00:00 UTC 2026\n";
        }
        return s;
    }
};

TEST_F(RecordsTest, CountsEveryOccurrence) {
    const std::string path = Path("update_record.log");
    // Four records and a line with the word twice make 6, so occurrences are counted and not
    // lines. The 3000 characters at the end add a long line without a line end.
    WriteFile(path, Records(4) + "Previous Previous in one line\n" + std::string(3000, 'x'));
    int count = -5;
    ASSERT_EQ(UPDATE_CountRecords(path.c_str(), &count), 0);
    EXPECT_EQ(count, 6);
    count = -5;
    EXPECT_EQ(UPDATE_CountRecords(Path("none").c_str(), &count), -1);
    // A file that cannot be read leaves the caller's count unchanged.
    EXPECT_EQ(count, -5);
}

// n is the record count passed to the function, which can differ from the records really in the
// file; two cases use that.
struct TrimCase {
    const char* name;
    int records;
    int n;
    int expect;
    int firstKept;  // record number first in the file afterwards
};

class TrimRecords : public RecordsTest, public testing::WithParamInterface<TrimCase> {};

TEST_P(TrimRecords, KeepsTheLastNine) {
    const TrimCase& c = GetParam();
    const std::string path = Path("update_record.log");
    const std::string before = Records(c.records);
    WriteFile(path, before);
    EXPECT_EQ(UPDATE_TrimRecords(path.c_str(), c.n), c.expect);
    const std::string after = ReadFile(path);
    // The file must be byte for byte the same both after a failure and when nothing was to be
    // dropped.
    if (c.expect != 0 || c.firstKept == 1) {
        EXPECT_EQ(after, before);
    } else {
        // With 2 records and firstKept 3 this is Records(0, 3), an empty file.
        EXPECT_EQ(after, Records(c.records - c.firstKept + 1, c.firstKept));
    }
}

// Three lines go for each record above nine: n = 12 drops 9 lines, so record 4 comes first. When n
// claims more than the file holds, 2 records are only 6 lines and dropping 9 fails with the file
// intact. With n = 11 exactly those 6 lines are dropped, which succeeds.
INSTANTIATE_TEST_SUITE_P(Cases, TrimRecords,
                         testing::ValuesIn(std::vector<TrimCase>{
                             {"Twelve", 12, 12, 0, 4},
                             {"Ten", 10, 10, 0, 2},
                             {"NineUntouched", 9, 9, 0, 1},
                             {"FewerLinesThanToDrop", 2, 12, -1, 1},
                             {"AllLinesDropped", 2, 11, 0, 3},
                         }),
                         testkit::CaseName());

TEST_F(RecordsTest, TrimMissingFile) { EXPECT_EQ(UPDATE_TrimRecords(Path("none").c_str(), 12), -1); }

}  // namespace
