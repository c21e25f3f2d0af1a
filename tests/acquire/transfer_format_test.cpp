#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/run_progress.h"
#include "system_double.h"
#include "acquire/secret_shell.h"
#include "acquire/transfer.h"
#include "common/log.h"
#include "common/text.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

struct TftpCase {
    const char* name;
    const char* server;
    const char* remote;
    const char* expected;
};

// Inside single quotes the shell expands nothing, so $(id) and ;reboot stay plain text. A quote
// within a value closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
const TftpCase kTftpCases[] = {
    {.name = "Plain", .server = "10.0.0.2", .remote = "Program.bin",
     .expected = "mkdir -p '/tmp';tftp -g -r 'Program.bin' -l '/tmp/Program.bin' '10.0.0.2' "
                 "-b 8192 2>>/var/log/update.log"},
    {.name = "PathWithBlanksAndQuote", .server = "10.0.0.2", .remote = "fw dir/it's/Program.bin",
     .expected = "mkdir -p '/tmp';tftp -g -r 'fw dir/it'\\''s/Program.bin' -l '/tmp/Program.bin' "
                 "'10.0.0.2' -b 8192 2>>/var/log/update.log"},
    {.name = "CommandInServerWord", .server = "1.2.3.4;reboot", .remote = "$(id)/Program.bin",
     .expected = "mkdir -p '/tmp';tftp -g -r '$(id)/Program.bin' -l '/tmp/Program.bin' "
                 "'1.2.3.4;reboot' -b 8192 2>>/var/log/update.log"},
};

class TftpCommandTest : public ::testing::TestWithParam<TftpCase> {};

TEST_P(TftpCommandTest, EveryValueQuoted) {
    const TftpCase& c = GetParam();
    CommandBuf cmd;
    ASSERT_EQ(FormatTftpCommand(cmd, sizeof cmd, c.server, c.remote), 0);
    EXPECT_STREQ(cmd, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TftpCommandTest, ::testing::ValuesIn(kTftpCases),
                         testkit::CaseName());

TEST(FtpCommand, ValuesQuotedPasswordWordAsGiven) {
    CommandBuf cmd;
    // The password word goes in unquoted, so the caller must pass one that is fit for the shell;
    // single quotes here would stop the shell from expanding a variable given in its place.
    ASSERT_EQ(FormatFtpCommand(cmd, sizeof cmd, "10.0.0.2", "o'ps", "******", "a b/Program.bin"), 0);
    EXPECT_STREQ(cmd,
                 "mkdir -p '/tmp';ftpget -u 'o'\\''ps' -p ****** '10.0.0.2' '/tmp/Program.bin' "
                 "'a b/Program.bin' 2>>/var/log/update.log");
}

TEST(TransferCommand, TooLongIsRefusedNotCut) {
    std::string remote(480, 'x');
    CommandBuf cmd;
    testkit::CaptureStdout();
    EXPECT_EQ(FormatTftpCommand(cmd, sizeof cmd, "10.0.0.2", remote.c_str()), -1);
    std::string out = testkit::GetCapturedStdout();
    // The buffer is emptied, because a command cut in the middle could still be run with another
    // meaning.
    EXPECT_EQ(cmd[0], '\0');
    EXPECT_NE(out.find("command too long"), std::string::npos) << out;
}

struct RateCase {
    const char* name;
    double total;
    double received;
    uint32_t rate;
};

// A total of 0 gives 0, with no division by zero; 2 of 3 gives 66, as the fraction is dropped, and
// 1500 of 1000 is held at 100.
const RateCase kRateCases[] = {
    {.name = "Nothing", .total = 0, .received = 0, .rate = 0},
    {.name = "NoLengthAnnounced", .total = 0, .received = 5000, .rate = 0},
    {.name = "Forty", .total = 1000, .received = 400, .rate = 40},
    {.name = "Truncated", .total = 3, .received = 2, .rate = 66},
    {.name = "Complete", .total = 1000, .received = 1000, .rate = 100},
    {.name = "MoreThanAnnounced", .total = 1000, .received = 1500, .rate = 100},
};

class DownloadRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(DownloadRateTest, StaysWithinZeroToHundred) {
    const RateCase& c = GetParam();
    EXPECT_EQ(DownloadRate(c.total, c.received), c.rate);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadRateTest, ::testing::ValuesIn(kRateCases),
                         testkit::CaseName());

// The secret reaches the command through its environment, unchanged, and
// appears nowhere in the command text, the console or the log.
class SecretShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
        ASSERT_EQ(testsupport::OpenUpdateLogAt(dir_ + "/update.log"), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    std::string dir_;
};

TEST_F(SecretShellTest, SecretArrivesAsOneUnchangedWord) {
    const char* secret = "p a'ss\"$(touch pwned)`id`;*";
    std::string out = dir_ + "/got";
    // The brackets mark both ends, and printf repeats its format for each argument, so a split
    // secret would show several pairs. The cd puts a stray pwned where the test looks for it.
    std::string cmd =
        "cd " + ShellQuote(dir_) + " && printf '[%s]' \"$UPDATE_FTP_PASSWORD\" > got";
    testkit::CaptureStdout();
    EXPECT_EQ(RunShellCommandWithSecret(cmd.c_str(), kFtpPasswordVar, secret), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(testkit::ReadFile(out), std::string("[").append(secret).append("]"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
    EXPECT_EQ(getenv(kFtpPasswordVar), nullptr);
}

TEST_F(SecretShellTest, FailureReportShowsOnlyTheVariable) {
    const char* secret = "hunter2";
    // The shell kills itself, so the call returns the signal number 9. Its echo is discarded,
    // which means that a secret on the console could only come from the failure report.
    std::string cmd = "echo \"$UPDATE_FTP_PASSWORD\" >/dev/null; kill -9 $$";
    testkit::CaptureStdout();
    EXPECT_EQ(RunShellCommandWithSecret(cmd.c_str(), kFtpPasswordVar, secret), 9);
    std::string console = testkit::GetCapturedStdout();
    std::string log = testkit::ReadFile(dir_ + "/update.log");
    EXPECT_NE(console.find("exit status: 9 cmd: echo \"$UPDATE_FTP_PASSWORD\""), std::string::npos)
        << console;
    EXPECT_EQ(console.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_NE(log.find("Abnormal signal termination"), std::string::npos);
}

TEST_F(SecretShellTest, ExitCodePassesThrough) {
    testkit::CaptureStdout();
    // An exit code comes back in the same form as the signal number above, and a null command
    // gives -1 without output.
    EXPECT_EQ(RunShellCommandWithSecret("exit 7", kFtpPasswordVar, "x"), 7);
    EXPECT_EQ(RunShellCommandWithSecret(nullptr, kFtpPasswordVar, "x"), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
}

}  // namespace
