// Runs in the device sandbox: the status files have fixed paths in /tmp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "common/run_progress.h"
#include "run/supervise.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

unsigned Mode(const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st.st_mode & 07777;
}

void SetUrl(UpdateRun& run, const char* url) {
    pthread_mutex_lock(&run.Mutex);
    run.Download.Url.Assign(url);
    pthread_mutex_unlock(&run.Mutex);
}

class StatusFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Modes are checked as created, without the caller's mask.
        oldMask_ = umask(0);
        fs::remove(kDownloadStatPath);
        fs::remove(kUpdateRatePath);
        fs::remove("/tmp/Program.bin");
    }
    void TearDown() override {
        umask(oldMask_);
        fs::remove(kDownloadStatPath);
        fs::remove(kUpdateRatePath);
        fs::remove("/tmp/Program.bin");
    }
    mode_t oldMask_ = 0;
    // A new run's state for each case.
    UpdateRun run_;
};

TEST_F(StatusFiles, InitWritesSetUpRecordWithMode0777) {
    WriteFile(kDownloadStatPath, "Stat:0,DownladRate:100 and more text");
    pthread_mutex_lock(&run_.Mutex);
    run_.Download.Total = 5;
    run_.Download.Rate = 70;
    run_.Download.Url.Assign("http://old/");
    pthread_mutex_unlock(&run_.Mutex);
    fs::remove(kDownloadStatPath);

    EXPECT_EQ(InitDownloadStat(run_), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:1,DownladRate:0");
    EXPECT_EQ(Mode(kDownloadStatPath), 0777u);
    EXPECT_EQ(run_.Download.Status, kDlSetUp);
    EXPECT_EQ(run_.Download.Rate, 0u);
    EXPECT_EQ(run_.Download.Total, 0.0);
    EXPECT_TRUE(run_.Download.Url.Empty());
    // Setting up publishes no progress.
    EXPECT_FALSE(fs::exists(kUpdateRatePath));
}

TEST_F(StatusFiles, InitReplacesLongerRecord) {
    WriteFile(kDownloadStatPath, "Stat:0,DownladRate:100 and more text");
    EXPECT_EQ(InitDownloadStat(run_), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:1,DownladRate:0");
}

TEST_F(StatusFiles, InitFailsWhenStatusFileCannotBeOpened) {
    fs::create_directory(kDownloadStatPath);
    testkit::CaptureStdout();
    EXPECT_EQ(InitDownloadStat(run_), -3);
    EXPECT_EQ(testkit::GetCapturedStdout(), "failed to open");
    fs::remove(kDownloadStatPath);
}

TEST_F(StatusFiles, WriteReplacesLongerRecordAndReportsZero) {
    WriteFile(kDownloadStatPath, "Stat:1,DownladRate:100");
    pthread_mutex_lock(&run_.Mutex);
    run_.Download.Status = kDlFlowing;
    run_.Download.Rate = 5;
    pthread_mutex_unlock(&run_.Mutex);
    WriteDownloadStat(run_);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:0,DownladRate:5");
    // No download URL in this process: progress 0 is published unchanged.
    EXPECT_EQ(ReadFile(kUpdateRatePath), "0");
    EXPECT_EQ(Mode(kUpdateRatePath), 0644u);
}

TEST_F(StatusFiles, ProgressCallbackStoresFiguresAndPublishesMean) {
    SetUrl(run_, "http://10.0.0.2/Program.bin");
    EXPECT_EQ(OnHttpProgress(&run_, 1000, 400, 0, 0), 0);
    EXPECT_EQ(ReadFile(kDownloadStatPath), "Stat:0,DownladRate:40");
    EXPECT_EQ(run_.Download.Total, 1000.0);
    EXPECT_EQ(run_.Download.Received, 400.0);
    // The run itself is at 0: the download fills the first half.
    EXPECT_EQ(ReadFile(kUpdateRatePath), "20");
    EXPECT_EQ(ReadRunStatus(run_).progress, 20);
}

TEST_F(StatusFiles, RateFileTruncatedAtEveryReport) {
    ReportProgress(run_, 100);
    ReportProgress(run_, 5);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "5");
    EXPECT_EQ(Mode(kUpdateRatePath), 0644u);
}

struct ProgressCase {
    const char* name;
    const char* url;                  // empty: no download in this process
    std::optional<std::string> stat;  // nullopt: no status file
    uint32_t percent;
    const char* published;
    RunStatus status;
    bool filesRemoved;
    const char* console;
};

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
    SetUrl(run_, c.url);
    WriteFile("/tmp/Program.bin", "package");
    if (c.stat) {
        WriteFile(kDownloadStatPath, *c.stat);
    }
    WithRunStatus(run_, [](RunStatus& s) { s.done = 1; });
    testkit::CaptureStdout();
    ReportProgress(run_, c.percent);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.console);
    EXPECT_EQ(ReadFile(kUpdateRatePath), c.published);
    RunStatus s = ReadRunStatus(run_);
    EXPECT_EQ(s.error, c.status.error);
    if (c.status.error == 0) {
        EXPECT_EQ(s.progress, c.status.progress);
        EXPECT_EQ(s.done, 0);
    }
    EXPECT_EQ(fs::exists("/tmp/Program.bin"), !c.filesRemoved);
    if (c.stat) {
        EXPECT_EQ(fs::exists(kDownloadStatPath), !c.filesRemoved);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportProgressTest, ::testing::ValuesIn(kProgressCases),
                         testkit::CaseName());

TEST_F(StatusFiles, ReportFailurePublishes101AndKeepsCode) {
    ReportProgress(run_, 40);
    ReportFailure(run_, -9);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "101");
    RunStatus s = ReadRunStatus(run_);
    EXPECT_EQ(s.error, -9);
    EXPECT_EQ(s.progress, 40);
}

TEST_F(StatusFiles, ReportFailureWithZeroLeavesMinusOne) {
    ReportProgress(run_, 40);
    ReportFailure(run_, 0);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "101");
    RunStatus s = ReadRunStatus(run_);
    EXPECT_EQ(s.error, -1);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.done, 0);
}

// A run's state starts cleared wherever it is made, also in memory that
// held another run's figures: the update command relies on that instead of
// a reset at program start.
TEST(UpdateRunState, NewRunStartsCleared) {
    alignas(UpdateRun) unsigned char storage[sizeof(UpdateRun)];
    UpdateRun* old = new (storage) UpdateRun;
    WithRunStatus(*old, [](RunStatus& s) { s = {.error = -9, .progress = 40, .done = 1}; });
    old->Download.Total = 1000;
    old->Download.Received = 10;
    old->Download.Rate = 7;
    old->Download.Status = 1;
    old->Download.Url.Assign("http://10.0.0.2/Program.bin");
    old->Download.LocalPath.Assign("/tmp/Program.bin");
    old->~UpdateRun();
    memset(storage, 0x5a, sizeof storage);

    UpdateRun* run = new (storage) UpdateRun;
    const RunStatus s = ReadRunStatus(*run);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(run->Download.Total, 0);
    EXPECT_EQ(run->Download.Received, 0);
    EXPECT_EQ(run->Download.Rate, 0u);
    EXPECT_EQ(run->Download.Status, 0u);
    EXPECT_STREQ(run->Download.Url.c_str(), "");
    EXPECT_STREQ(run->Download.LocalPath.c_str(), "");
    run->~UpdateRun();
}

// The key seed of a run that never decrypted (check-only, failed, or a plain
// package) is not left in the memory the run's state is freed into.
TEST(UpdateRunState, EndedRunLeavesNoKeySeed) {
    alignas(UpdateRun) unsigned char storage[sizeof(UpdateRun)];
    UpdateRun* run = new (storage) UpdateRun;
    const std::string seed = "K3ySeedOfThePackageHead-0123456789";
    run->Values.KeySeed.Assign(seed);
    run->~UpdateRun();
    const std::string left(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(left.find(seed), std::string::npos);
}

// Two runs' states held at once share nothing: a download, its progress and
// a failure in one leave the other as it was, and each publishes its own.
TEST_F(StatusFiles, TwoRunsDoNotShare) {
    UpdateRun other;
    ASSERT_EQ(InitDownloadStat(run_), 0);
    SetUrl(run_, "http://10.0.0.2/Program.bin");
    EXPECT_EQ(OnHttpProgress(&run_, 1000, 400, 0, 0), 0);
    ReportProgress(other, 70);

    EXPECT_EQ(run_.Download.Total, 1000.0);
    EXPECT_EQ(run_.Download.Received, 400.0);
    EXPECT_EQ(run_.Download.Rate, 40u);
    EXPECT_EQ(run_.Download.Status, kDlFlowing);
    EXPECT_EQ(other.Download.Total, 0.0);
    EXPECT_EQ(other.Download.Received, 0.0);
    EXPECT_EQ(other.Download.Rate, 0u);
    EXPECT_EQ(other.Download.Status, 0u);
    EXPECT_TRUE(other.Download.Url.Empty());
    // The downloading run publishes the mean of its own figures, the other
    // its value unchanged.
    EXPECT_EQ(ReadRunStatus(run_).progress, 20);
    EXPECT_EQ(ReadRunStatus(other).progress, 70);
    EXPECT_EQ(ReadFile(kUpdateRatePath), "70");

    ReportFailure(other, -9);
    const RunStatus failed = ReadRunStatus(other);
    const RunStatus going = ReadRunStatus(run_);
    EXPECT_EQ(failed.error, -9);
    EXPECT_EQ(going.error, 0);
    EXPECT_EQ(going.progress, 20);
    EXPECT_EQ(going.done, 0);

    WithRunStatus(run_, [](RunStatus& s) { s.done = 1; });
    EXPECT_EQ(ReadRunStatus(other).done, 0);
}

}  // namespace
