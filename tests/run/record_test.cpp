// Runs in the device sandbox: the record of recent updates and the version
// record have fixed paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/version.h"
#include "run/worker.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const char* path) { return testkit::Lines(testkit::ReadFile(path)); }

// Builds entries in the three-line form the record uses, numbered from first: Entries(0, 2) gives
// OLD0 with NEW0, then OLD1 with NEW1. The spelling Verion is part of the compared text.
std::string Entries(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += "Previous Verion: OLD" + std::to_string(i) + "\n";
        text += "Upgraded Verion: NEW" + std::to_string(i) + "\n";
        text += "Thu Jan  1 00:00:00 UTC 1970\n";
    }
    return text;
}

struct RecordCase {
    const char* name;
    int existing;  // entries in the file before the run
    int after;     // entries afterwards
    int firstKept; // number of the oldest entry still there
};

// At most nine old entries stay and the new one is added. With twelve, entries 0 to 2 go, 3 to 11
// stay, and the total is ten.
const RecordCase kRecordCases[] = {
    {.name = "EmptyFile", .existing = 0, .after = 1, .firstKept = 0},
    {.name = "NineKept", .existing = 9, .after = 10, .firstKept = 0},
    {.name = "TenDropOldest", .existing = 10, .after = 10, .firstKept = 1},
    {.name = "TwelveKeepNine", .existing = 12, .after = 10, .firstKept = 3},
};

class AppendRecordTest : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override {
        fs::create_directories("/var/runtime/log");
        fs::create_directories("/program");
        // remove_all clears a plain file as well as the directory that one test puts at this path,
        // and does not mind a missing one.
        fs::remove_all(kUpdateRecordFile);
        testkit::WriteFile(kVersionFile, "PUB:B0129P30\nINN:KQLTV700R013B03\n");
    }
    void TearDown() override {
        fs::remove_all(kUpdateRecordFile);
        fs::remove(kVersionFile);
    }
};

TEST_P(AppendRecordTest, KeepsAtMostTenEntries) {
    const RecordCase& c = GetParam();
    // With existing at 0 no file is written, so that row has the call create the record itself.
    if (c.existing > 0) {
        testkit::WriteFile(kUpdateRecordFile, Entries(0, c.existing));
    }
    testkit::CaptureStdout();
    AppendUpdateRecord("PQLTV900R016B02");
    EXPECT_EQ(testkit::GetCapturedStdout(), "");

    std::vector<std::string> lines = Lines(kUpdateRecordFile);
    ASSERT_EQ(lines.size(), static_cast<size_t>(3 * c.after));
    // The older entries that stay are unchanged and in order.
    for (int i = 0; i < c.after - 1; ++i) {
        EXPECT_EQ(lines[3 * i], "Previous Verion: OLD" + std::to_string(c.firstKept + i));
    }
    EXPECT_EQ(lines[lines.size() - 3], "Previous Verion: KQLTV700R013B03");
    EXPECT_EQ(lines[lines.size() - 2], "Upgraded Verion: PQLTV900R016B02");
    // The date command's line comes after the two written lines.
    EXPECT_FALSE(lines.back().empty());
    EXPECT_EQ(lines.back().find("Verion"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendRecordTest, ::testing::ValuesIn(kRecordCases),
                         testkit::CaseName());

TEST_F(AppendRecordTest, UnreadableVersionRecordGivesUnknown) {
    // SetUp has written the version file, so it is removed again to make reading it fail; the
    // update still gets recorded, with Unknown as the previous version.
    fs::remove(kVersionFile);
    testkit::CaptureStdout();
    AppendUpdateRecord("X1");
    testkit::GetCapturedStdout();
    std::vector<std::string> lines = Lines(kUpdateRecordFile);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Previous Verion: Unknown");
    EXPECT_EQ(lines[1], "Upgraded Verion: X1");
}

TEST_F(AppendRecordTest, OpenFailureIsPrintedOnly) {
    // A directory at the record's path makes the open fail whatever the user's rights.
    fs::create_directory(kUpdateRecordFile);
    testkit::CaptureStdout();
    AppendUpdateRecord("X1");
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Open recent update log file /var/runtime/log/update_record.log failed\n");
}

}  // namespace
