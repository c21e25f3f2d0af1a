#include "run/supervise.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/system.h"
#include "crypto/decrypt_stage.h"

static constexpr const char* kLogModule = kModUpdate;

void MarkWorkerEnded(UpdateRun& run) {
    std::lock_guard<std::mutex> lock(run.EndMutex);
    run.WorkerEnded = true;
    run.EndCond.notify_all();
}

void WaitWorkerEnded(UpdateRun& run) {
    std::unique_lock<std::mutex> lock(run.EndMutex);
    run.EndCond.wait(lock, [&run] { return run.WorkerEnded; });
}

int StartWorker(void* (*routine)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return kFailed;
    }
    int ret = kFailed;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, routine, arg) == 0) {
            ret = 0;
        }
    }
    pthread_attr_destroy(&attr);
    return ret;
}

int WatchRun(UpdateRun& run) {
    UPDATE_LogPrint("Begin to start watch!\n");
    int idle = 0;
    int best = 0;
    for (;;) {
        RunStatus s = ReadRunStatus(run);
        if (s.error != 0) {
            UPDATE_LogPrint("err:%d!\n", s.error);
            return s.error;
        }
        if (s.done == 1 || s.progress >= 100) {
            return 0;
        }
        if (s.progress > best) {
            best = s.progress;
            idle = 0;
        } else {
            ++idle;
        }
        CurrentSystem().Sleep(1);
        if (idle == kWatchIdleLimit) {
            // The run is given up, perhaps with a second stage still at its
            // last figure: observers of the rate file see it fail, as at
            // every failing end. It may be in the middle of a decryption,
            // whose stage would remove the key factors only as it ends.
            (void)RemoveKeyFactorFile();
            ReportFailure(run, kNoProgress);
            return kNoProgress;
        }
    }
}

void ReportFailure(UpdateRun& run, int code) { ReportFailedRun(run, code); }
