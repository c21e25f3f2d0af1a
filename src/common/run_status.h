// The state of one update run, owned by the update command and handed down
// to the worker, the transfer code and the supervising loop: the status the
// worker publishes and the loop reads, and the figures of an HTTP download.
#pragma once

#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/scoped_lock.h"
#include "common/text.h"

struct RunStatus {
    int32_t error;     // 0, or the run's (negative) error code
    int32_t progress;  // percent; 100 or more means finished
    int32_t done;      // 1: finished without reaching 100 (check-only run)
};

struct DownloadState {
    double Total;
    double Received;
    uint32_t Rate;
    uint32_t Status;
    FixedText<256> Url;
    FixedText<128> LocalPath;
};

// The values of a run that the validity check sets from the device's
// version record and the package head (sizes include the NUL).
struct RunValues {
    FixedText<129> LocalPubVersion;
    FixedText<129> LocalNewPubVersion;
    FixedText<129> LocalInnerVersion;
    FixedText<129> PubVersion;  // package public version, head field 2
    FixedText<17> EncryptMarker;
    // Key material: never logged, printed or put on a command line.
    FixedText<65> KeySeed;
};

// One run's state. A new one starts with its status and download figures
// zero and its mutex usable at once, so a run that reports progress before
// any set-up (the direct load mode) needs none. Neither copied nor moved:
// the worker and the transfer callbacks hold its address.
struct UpdateRun {
    UpdateRun() = default;
    // Only once no thread uses the run any more (a worker given up keeps
    // its run for the rest of the process). The key seed leaves no copy in
    // freed memory, whether or not the run decrypted anything.
    ~UpdateRun() {
        explicit_bzero(Values.KeySeed.buf, sizeof Values.KeySeed.buf);
        pthread_mutex_destroy(&Mutex);
    }
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // Guards Status and the figures of Download; never held while a file
    // is written or a command runs.
    pthread_mutex_t Mutex = PTHREAD_MUTEX_INITIALIZER;
    RunStatus Status{};
    // Total, Received, Rate and Status change under Mutex.
    DownloadState Download{};

    // The worker's end, for the main thread (MarkWorkerEnded).
    std::mutex EndMutex;
    std::condition_variable EndCond;
    bool WorkerEnded = false;

    // 1 once StopServices has run for this run. Touched by one thread only
    // (the worker, or the main thread in direct load mode), so unguarded.
    int32_t ServicesStopped = 0;
    // Set once the run has copied the package to /tmp/Program.bin.
    bool PackageCopied = false;
    // Set once a first stage has installed a step itself.
    bool InstalledHere = false;
    // Set once this first stage holds the run lock alone.
    bool OwnStaleLinks = false;

    // Written by the worker's validity check, read by its later steps.
    RunValues Values;
};

// Initialises the run's mutex again before a worker starts. Returns 0 or -1.
[[nodiscard]] int InitRunMutex(UpdateRun& run);

// A copy of the status taken under the run's mutex.
RunStatus ReadRunStatus(UpdateRun& run);

// The run's mutex held for a block.
class RunLock {
public:
    explicit RunLock(UpdateRun& run) : lock_(run.Mutex) {}

private:
    MutexLock lock_;
};

// Calls f(RunStatus&) with the run's mutex held; f must not block.
template <typename F>
void WithRunStatus(UpdateRun& run, F&& f) {
    const RunLock lock(run);
    f(run.Status);
}
