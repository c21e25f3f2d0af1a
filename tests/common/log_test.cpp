/*
 * Checks what reaches the log file and what reaches standard output. UPDATE_LogPrint writes to
 * both when the log is open and still prints when it is closed, while UPDATE_LogOnly leaves
 * standard output alone. The open log is shared state, so the fixture closes it after each test
 * and the tests open it themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/log.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"

static constexpr const char* kLogModule = kModUpdateComm;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(TEST_SCRATCH_DIR);
        path_ = std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName() + ".log";
        // Opening appends, so text from an earlier run would break the whole-file match.
        std::filesystem::remove(path_);
    }
    void TearDown() override { CloseUpdateLog(); }
    std::string path_;
};

TEST(LogStamp, FormatsDateAndTimeWithPadding) {
    struct tm tm {};
    // tm counts years from 1900 and months from 0, so month 2 prints as "03".
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 2;
    char date[12];
    char clock[12];
    FormatLogStamp(tm, date, clock);
    EXPECT_STREQ(date, "2026-03-07");
    EXPECT_STREQ(clock, "09:05:02");
}

TEST_F(LogTest, ClosedLogStillPrints) {
    ASSERT_FALSE(UpdateLogIsOpen());
    testkit::CaptureStdout();
    UPDATE_LogPrint("err:%d!\n", -9);
    EXPECT_EQ(testkit::GetCapturedStdout(), "err:-9!\n");
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LogTest, LineCarriesPrefixAndSameArguments) {
    ASSERT_EQ(testsupport::OpenUpdateLogAt(path_), 0);
    testkit::CaptureStdout();
    // Must stay directly above the logging call, whose line number it predicts.
    const int line = __LINE__ + 1;
    UPDATE_LogPrint("err:%d!\n", -9);
    UPDATE_LogOnly("no newline");
    UPDATE_LogOnly("next\n");
    EXPECT_EQ(testkit::GetCapturedStdout(), "err:-9!\n");
    CloseUpdateLog();

    std::string text = testkit::ReadFile(path_);
    std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // No newline is added: the second entry runs straight into the stamp of the third.
    std::regex expected(stamp + R"(\[update_comm\.c )" + std::to_string(line) +
                        R"(\]err:-9!\n)" + stamp + R"(\[update_comm\.c \d+\]no newline)" + stamp +
                        R"(\[update_comm\.c \d+\]next\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, OpenAppendsAndFailureIsReported) {
    testkit::WriteFile(path_, "old\n");
    ASSERT_EQ(testsupport::OpenUpdateLogAt(path_), 0);
    UPDATE_LogOnly("x\n");
    CloseUpdateLog();
    EXPECT_EQ(testkit::ReadFile(path_).rfind("old\n", 0), 0u);

    testkit::CaptureStdout();
    // The parent directory doesn't exist, so the open has to fail.
    std::string bad = path_ + ".missing/dir/log";
    EXPECT_EQ(testsupport::OpenUpdateLogAt(bad), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "Open log file " + bad + " failed\n");
    EXPECT_FALSE(UpdateLogIsOpen());
}

}  // namespace
