// The shared state of an update run: written by the worker and the progress
// reports, read by the supervising loop, always under the run mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/scoped_lock.h"

struct RunStatus {
    int32_t error;     // 0, or the run's (negative) error code
    int32_t progress;  // percent; 100 or more means finished
    int32_t done;      // 1: finished without reaching 100 (check-only run)
};

// The run mutex also guards the download figures. It is usable from program
// start and never destroyed.
pthread_mutex_t& RunMutex();
// Initialises the run mutex again before a worker starts. Returns 0 or -1.
[[nodiscard]] int InitRunMutex();

// Clears the three fields (program start).
void ResetRunStatus();
// A copy of the fields taken under the run mutex.
RunStatus ReadRunStatus();

// The run mutex held for a block.
class RunLock {
public:
    RunLock() : lock_(RunMutex()) {}

private:
    MutexLock lock_;
};

// Calls f(RunStatus&) with the run mutex held; f must not block.
template <typename F>
void WithRunStatus(F&& f);

RunStatus& RunStatusUnlocked();

template <typename F>
void WithRunStatus(F&& f) {
    const RunLock lock;
    f(RunStatusUnlocked());
}
