// The worker thread of a package run and the loop that supervises it.
#pragma once

#include "common/result.h"

struct UpdateParams;
struct UpdateRun;

// The argument of the worker routine: the record it reads and the state it
// publishes in. Both outlive the worker (the update command keeps them).
struct WorkerArg {
    const UpdateParams* Params;
    UpdateRun* Run;
};

// Starts routine(arg) on a detached thread. Returns 0 or kFailed.
[[nodiscard]] int StartWorker(void* (*routine)(void*), void* arg);

// The worker's end, for the main thread: everything the worker does after
// the run's end is published (the update record, "done!", the package
// removal) happens before the log is closed or the device reboots.
// Called by the worker routine as it returns.
void MarkWorkerEnded(UpdateRun& run);
// Waits until the worker routine of run has returned. Not for a run that
// timed out (kNoProgress): that worker may never return.
void WaitWorkerEnded(UpdateRun& run);

// Supervision limit: this many consecutive checks without progress.
inline constexpr int kWatchIdleLimit = 601;

// Polls the run's status once per second (CurrentSystem().Sleep). Returns 0
// (finished), the run's error code, or kNoProgress after kWatchIdleLimit checks
// without progress.
[[nodiscard]] int WatchRun(UpdateRun& run);

// Marks the run as failed: publishes 101 in the update rate file and, in
// one step, the code as the run's error; a code of 0 sets error kFailed and
// clears progress and done.
void ReportFailure(UpdateRun& run, int code);
