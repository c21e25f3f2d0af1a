#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_progress.h"
#include "crypto/decrypt_stage.h"
#include "run/supervise.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

// A change of RunStatus made in place of the loop's n-th one-second pause,
// i.e. between two checks.
struct Event {
    int afterSleep;
    int progress = -1;  // -1: unchanged
    // error and done have no unchanged value: an event writes both, so one that names only
    // progress sets them to 0.
    int error = 0;
    int done = 0;
};

struct WatchCase {
    const char* name;
    RunStatus start;
    std::vector<Event> events;
    int result;
    int sleeps;
};

// A check that finds progress above the best so far restarts the idle count, and -10 follows after
// 601 idle checks. From 40 the first check is such a rise, giving 1 + 601 = 602 pauses; from 0 it
// is not, giving 601. In RiseTooLate the change falls into pause 602, the last one, and is no
// longer read.
const WatchCase kWatchCases[] = {
    {.name = "ErrorAtStart", .start = {.error = -9, .progress = 0, .done = 0}, .events = {}, .result = -9, .sleeps = 0},
    {.name = "DoneAtStart", .start = {.error = 0, .progress = 0, .done = 1}, .events = {}, .result = 0, .sleeps = 0},
    {.name = "HundredAtStart", .start = {.error = 0, .progress = 100, .done = 0}, .events = {}, .result = 0, .sleeps = 0},
    {.name = "AboveHundred", .start = {.error = 0, .progress = 150, .done = 0}, .events = {}, .result = 0, .sleeps = 0},
    // The first check raises the best value to 40; then 601 idle checks.
    {.name = "StuckAt40", .start = {.error = 0, .progress = 40, .done = 0}, .events = {}, .result = -10, .sleeps = 602},
    {.name = "StuckAtZero", .start = {.error = 0, .progress = 0, .done = 0}, .events = {}, .result = -10, .sleeps = 601},
    // 41 read at idle check 600 starts the count again.
    {.name = "RiseAtCheck600Restarts",
     .start = {.error = 0, .progress = 40, .done = 0},
     .events = {{.afterSleep = 600, .progress = 41}},
     .result = -10,
     .sleeps = 601 + 601},
    // The last chance: read at what would have been idle check 601.
    {.name = "RiseAtCheck601Restarts",
     .start = {.error = 0, .progress = 40, .done = 0},
     .events = {{.afterSleep = 601, .progress = 41}},
     .result = -10,
     .sleeps = 602 + 601},
    {.name = "RiseTooLate",
     .start = {.error = 0, .progress = 40, .done = 0},
     .events = {{.afterSleep = 602, .progress = 41}},
     .result = -10,
     .sleeps = 602},
    // Falling progress is no progress.
    {.name = "FallingCountsIdle",
     .start = {.error = 0, .progress = 40, .done = 0},
     .events = {{.afterSleep = 1, .progress = 30}},
     .result = -10,
     .sleeps = 602},
    {.name = "ErrorWhileIdle",
     .start = {.error = 0, .progress = 40, .done = 0},
     .events = {{.afterSleep = 300, .error = -1}},
     .result = -1,
     .sleeps = 300},
    {.name = "CheckOnlyCompletion",
     .start = {.error = 0, .progress = 0, .done = 0},
     .events = {{.afterSleep = 5, .progress = 0, .done = 1}},
     .result = 0,
     .sleeps = 5},
    {.name = "ProgressThenHundred",
     .start = {.error = 0, .progress = 0, .done = 0},
     .events = {{.afterSleep = 1, .progress = 20},
                {.afterSleep = 400, .progress = 60},
                {.afterSleep = 900, .progress = 100}},
     .result = 0,
     .sleeps = 900},
};

// The loop's pauses handed to the test instead of waited for; the update
// rate file and the key-factor file moved to the test's own folder.
class Pauses : public testsupport::MovedPaths {
public:
    Pauses(std::function<void(unsigned)> pause, const std::string& rateFile,
           const std::string& keyFactorFile)
        : MovedPaths({{kUpdateRatePath, rateFile}, {kKeyFactorPath, keyFactorFile}}),
          pause_(std::move(pause)) {}
    void Sleep(unsigned seconds) override { pause_(seconds); }

private:
    std::function<void(unsigned)> pause_;
};

class WatchRunTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchRunTest, EndsAsSupervised) {
    const WatchCase& c = GetParam();
    UpdateRun run;
    WithRunStatus(run, [&](RunStatus& s) { s = c.start; });
    int sleeps = 0;
    std::vector<unsigned> pauses;
    const std::string dir = std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName();
    testkit::MakeFreshDir(dir);
    const std::string rateFile = dir + "/update_rate.log";
    // Key factors of a decryption under way in the worker.
    const std::string keyFactorFile = dir + "/update_keyfac";
    ASSERT_TRUE(testkit::WriteFile(keyFactorFile, std::string(64, '\x5c'), 0600));
    Pauses sys([&](unsigned seconds) {
        pauses.push_back(seconds);
        ++sleeps;
        for (const Event& e : c.events) {
            if (e.afterSleep != sleeps) {
                continue;
            }
            WithRunStatus(run, [&](RunStatus& s) {
                if (e.progress >= 0) {
                    s.progress = e.progress;
                }
                s.error = e.error;
                s.done = e.done;
            });
        }
    }, rateFile, keyFactorFile);
    testkit::CaptureStdout();
    int result = WatchRun(run);
    std::string out = testkit::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(pauses, std::vector<unsigned>(static_cast<size_t>(c.sleeps), 1u));
    std::string expected = "Begin to start watch!\n";
    if (c.result != 0 && c.result != -10) {
        expected += "err:" + std::to_string(c.result) + "!\n";
    }
    EXPECT_EQ(out, expected);
    // A run given up by the loop is published as failed; any other end is
    // published by the worker, not here.
    EXPECT_EQ(testkit::TryReadFile(rateFile),
              c.result == -10 ? std::optional<std::string>("101") : std::nullopt);
    // A worker given up may be decrypting: its key factors go with it. At
    // any other end the worker's own stage removes them.
    EXPECT_EQ(testkit::TryReadFile(keyFactorFile),
              c.result == -10 ? std::nullopt : std::optional<std::string>(std::string(64, '\x5c')));
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchRunTest, ::testing::ValuesIn(kWatchCases),
                         testkit::CaseName());

struct WorkerProbe {
    sem_t ran;
    std::atomic<int> seen{0};
};

void* Probe(void* arg) {
    auto* probe = static_cast<WorkerProbe*>(arg);
    // seen is set before the post, so the waiting test finds it at 1.
    probe->seen = 1;
    sem_post(&probe->ran);
    return nullptr;
}

TEST(StartWorker, RunsRoutineWithArgumentOnDetachedThread) {
    WorkerProbe probe;
    sem_init(&probe.ran, 0, 0);
    // ASSERT is needed here: without a worker nobody would post and the wait below would never
    // return.
    ASSERT_EQ(StartWorker(Probe, &probe), 0);
    // The probe lives on this test's stack and a detached thread cannot be joined, so this wait is
    // what keeps the test from checking seen before the routine has run.
    sem_wait(&probe.ran);
    EXPECT_EQ(probe.seen.load(), 1);
    sem_destroy(&probe.ran);
}

// The end of one run's worker is that run's alone: a waiter on a run whose
// worker still runs is not released by another run's end, and the other
// run's waiter returns at once.
TEST(WorkerEnd, EachRunWaitsForItsOwnWorker) {
    UpdateRun ended;
    UpdateRun running;
    MarkWorkerEnded(ended);
    WaitWorkerEnded(ended);
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        WaitWorkerEnded(running);
        released = true;
    });
    MarkWorkerEnded(ended);
    usleep(50000);
    EXPECT_FALSE(released.load());
    MarkWorkerEnded(running);
    waiter.join();
    EXPECT_TRUE(released.load());
}

}  // namespace
