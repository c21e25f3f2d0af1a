// Runs in the device sandbox: the status files have fixed paths in /tmp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "acquire/download_stat.h"
#include "common/run_status.h"
#include "run/supervise.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

// The mask drops the file type bits and keeps the permissions. When stat fails, st is still zeroed
// and the result is 0, with the failure already recorded.
unsigned Mode(const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st.st_mode & 07777;
}

// The download state is written under RunMutex. An empty url makes ReportProgress act as if the
// process had no download.
void SetUrl(const char* url) {
    pthread_mutex_lock(&RunMutex());
    Download().Url.Assign(url);
    pthread_mutex_unlock(&RunMutex());
}

// The files have fixed paths and the download and run records belong to the whole process, so each
// test starts and ends with all of them cleared; otherwise a URL left by one test would halve the
// progress of the next.
class StatusFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Modes are checked as created, without the caller's mask.
        oldMask_ = umask(0);
        fs::remove(kDownloadStatPath);
        fs::remove(kUpdateRatePath);
        fs::remove("/tmp/Program.bin");
        ResetDownloadState();
        ResetRunStatus();
    }
    void TearDown() override {
        umask(oldMask_);
        fs::remove(kDownloadStatPath);
        fs::remove(kUpdateRatePath);
        fs::remove("/tmp/Program.bin");
        ResetDownloadState();
        ResetRunStatus();
    }
    mode_t oldMask_ = 0;
};

TEST_F(StatusFiles, InitWritesSetUpRecordWithMode0777) {
    WriteFile(kDownloadStatPath, "Stat:0,DownladRate:100 and more text");
    pthread_mutex_lock(&RunMutex());
    Download().Total = 5;
    Download().Rate = 70;
    Download().Url.Assign("http://old/");
    pthread_mutex_unlock(&RunMutex());
    // Removed so that InitDownloadStat creates the file itself: open applies a mode only to a file
    // it creates, and the old one would keep the mode WriteFile gave it.
    fs::remove(kDownloadStatPath);

    EXPECT_EQ(InitDownloadStat(), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:1,DownladRate:0");
    EXPECT_EQ(Mode(kDownloadStatPath), 0777u);
    EXPECT_EQ(Download().Status, kDlSetUp);
    EXPECT_EQ(Download().Rate, 0u);
    EXPECT_EQ(Download().Total, 0.0);
    EXPECT_TRUE(Download().Url.Empty());
    // Setting up publishes no progress.
    EXPECT_FALSE(fs::exists(kUpdateRatePath));
}

// Without truncation the tail of the old record would stay and the file would read
// "Stat:1,DownladRate:000 and more text".
TEST_F(StatusFiles, InitReplacesLongerRecord) {
    WriteFile(kDownloadStatPath, "Stat:0,DownladRate:100 and more text");
    EXPECT_EQ(InitDownloadStat(), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:1,DownladRate:0");
}

TEST_F(StatusFiles, InitFailsWhenStatusFileCannotBeOpened) {
    // A directory under the file's name makes the open fail even for root, whom permission bits
    // would not stop.
    fs::create_directory(kDownloadStatPath);
    testkit::CaptureStdout();
    EXPECT_EQ(InitDownloadStat(), -3);
    EXPECT_EQ(testkit::GetCapturedStdout(), "failed to open");
    fs::remove(kDownloadStatPath);
}

TEST_F(StatusFiles, WriteReplacesLongerRecordAndReportsZero) {
    // The old record is two characters longer, so a write without truncation would leave rate 500
    // instead of 5.
    WriteFile(kDownloadStatPath, "Stat:1,DownladRate:100");
    pthread_mutex_lock(&RunMutex());
    Download().Status = kDlFlowing;
    Download().Rate = 5;
    pthread_mutex_unlock(&RunMutex());
    WriteDownloadStat();
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:0,DownladRate:5");
    // No download URL in this process: progress 0 is published unchanged.
    EXPECT_EQ(ReadFile(kUpdateRatePath), "0");
    EXPECT_EQ(Mode(kUpdateRatePath), 0644u);
}

TEST_F(StatusFiles, ProgressCallbackStoresFiguresAndPublishesMean) {
    // The URL must be set first: only with a download does the published figure become the mean of
    // the two percentages. Here 400 of 1000 bytes is 40, and (40 + 0) / 2 gives 20.
    SetUrl("http://10.0.0.2/Program.bin");
    EXPECT_EQ(OnHttpProgress(nullptr, 1000, 400, 0, 0), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:0,DownladRate:40");
    EXPECT_EQ(Download().Total, 1000.0);
    EXPECT_EQ(Download().Received, 400.0);
    // The run itself is at 0: the download fills the first half.
    EXPECT_EQ(ReadFile(kUpdateRatePath), "20");
    EXPECT_EQ(ReadRunStatus().progress, 20);
}

TEST_F(StatusFiles, RateFileTruncatedAtEveryReport) {
    // The shorter number comes second on purpose, since "5" written over "100" without truncation
    // would read 500.
    ReportProgress(100);
    ReportProgress(5);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "5");
    EXPECT_EQ(Mode(kUpdateRatePath), 0644u);
}

struct ProgressCase {
    const char* name;
    const char* url;                  // empty: no download in this process
    std::optional<std::string> stat;  // nullopt: no status file
    uint32_t percent;
    const char* published;
    // progress and done are compared only when error is 0.
    RunStatus status;
    // Covers both the package in /tmp and the status file.
    bool filesRemoved;
    const char* console;
};

// With a download, the published figure is (rate + percent) / 2 in whole numbers: 50 and 25 give
// 37. Status 0 and 1 count as a running download, while 2, 4 and a missing file turn the report
// into 101, with error -1 and the files removed. A rate of 900 counts as 100 and gives 50, where
// the raw value would give 450.
const ProgressCase kProgressCases[] = {
    {.name = "NoDownloadUnchanged", .url = "", .stat = std::nullopt, .percent = 60,
     .published = "60", .status = {.error = 0, .progress = 60, .done = 0}, .filesRemoved = false, .console = ""},
    {.name = "DownloadAt40RunAt0", .url = "http://h/", .stat = "Stat:0,DownladRate:40",
     .percent = 0, .published = "20", .status = {.error = 0, .progress = 20, .done = 0}, .filesRemoved = false,
     .console = ""},
    {.name = "CompleteDownloadReport100", .url = "http://h/", .stat = "Stat:0,DownladRate:100",
     .percent = 100, .published = "100", .status = {.error = 0, .progress = 100, .done = 0}, .filesRemoved = false,
     .console = ""},
    {.name = "MeanRoundsDown", .url = "http://h/", .stat = "Stat:0,DownladRate:50",
     .percent = 25, .published = "37", .status = {.error = 0, .progress = 37, .done = 0}, .filesRemoved = false,
     .console = ""},
    {.name = "SetUpCountsAsRunning", .url = "http://h/", .stat = "Stat:1,DownladRate:0",
     .percent = 10, .published = "5", .status = {.error = 0, .progress = 5, .done = 0}, .filesRemoved = false,
     .console = ""},
    {.name = "TooSmallFails", .url = "http://h/", .stat = "Stat:2,DownladRate:100",
     .percent = 60, .published = "101", .status = {.error = -1, .progress = 0, .done = 0}, .filesRemoved = true,
     .console = "Download failed err is[2]\n"},
    {.name = "TransferFailed", .url = "http://h/", .stat = "Stat:4,DownladRate:30",
     .percent = 20, .published = "101", .status = {.error = -1, .progress = 0, .done = 0}, .filesRemoved = true,
     .console = "Download failed err is[4]\n"},
    {.name = "MissingStatusFileIsFailure", .url = "http://h/", .stat = std::nullopt,
     .percent = 20, .published = "101", .status = {.error = -1, .progress = 0, .done = 0}, .filesRemoved = true,
     .console = "Download failed err is[4]\n"},
    // An outside writer's rate above 100 must not fake a finished run.
    {.name = "RateAboveHundredCapped", .url = "http://h/", .stat = "Stat:0,DownladRate:900",
     .percent = 0, .published = "50", .status = {.error = 0, .progress = 50, .done = 0}, .filesRemoved = false,
     .console = ""},
    // The failure report itself does not consult the download.
    {.name = "FailureReportSkipsDownload", .url = "http://h/", .stat = "Stat:0,DownladRate:40",
     .percent = 101, .published = "101", .status = {.error = -1, .progress = 0, .done = 0}, .filesRemoved = false,
     .console = ""},
};

class ReportProgressTest : public StatusFiles,
                           public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ReportProgressTest, PublishesAndUpdatesRunStatus) {
    const ProgressCase& c = GetParam();
    SetUrl(c.url);
    WriteFile("/tmp/Program.bin", "package");
    if (c.stat) {
        WriteFile(kDownloadStatPath, *c.stat);
    }
    // Set beforehand so that the later check for 0 proves that a normal report clears done.
    WithRunStatus([](RunStatus& s) { s.done = 1; });
    testkit::CaptureStdout();
    ReportProgress(c.percent);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.console);
    EXPECT_EQ(ReadFile(kUpdateRatePath), c.published);
    RunStatus s = ReadRunStatus();
    EXPECT_EQ(s.error, c.status.error);
    if (c.status.error == 0) {
        EXPECT_EQ(s.progress, c.status.progress);
        EXPECT_EQ(s.done, 0);
    }
    EXPECT_EQ(fs::exists("/tmp/Program.bin"), !c.filesRemoved);
    // Without this condition NoDownloadUnchanged would fail: it never writes a status file, yet
    // its filesRemoved is false.
    if (c.stat) {
        EXPECT_EQ(fs::exists(kDownloadStatPath), !c.filesRemoved);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportProgressTest, ::testing::ValuesIn(kProgressCases),
                         testkit::CaseName());

TEST_F(StatusFiles, ReportFailurePublishes101AndKeepsCode) {
    ReportProgress(40);
    // The code given is kept, where a plain ReportProgress(101) leaves -1, and the last progress,
    // 40, stays.
    ReportFailure(-9);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "101");
    RunStatus s = ReadRunStatus();
    EXPECT_EQ(s.error, -9);
    EXPECT_EQ(s.progress, 40);
}

TEST_F(StatusFiles, ReportFailureWithZeroLeavesMinusOne) {
    ReportProgress(40);
    // 0 means no error in the run status, so a failure without a code must end as -1; unlike the
    // test above, progress falls back to 0.
    ReportFailure(0);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "101");
    RunStatus s = ReadRunStatus();
    EXPECT_EQ(s.error, -1);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.done, 0);
}

}  // namespace
