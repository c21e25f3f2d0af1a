#include "run/supervise.h"

#include <pthread.h>
#include <unistd.h>

#include "acquire/download_stat.h"
#include "common/log.h"
#include "common/system.h"
#include "common/run_status.h"

static constexpr const char* kLogModule = kModUpdate;

int StartWorker(void* (*routine)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    int ret = -1;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, routine, arg) == 0) {
            ret = 0;
        }
    }
    pthread_attr_destroy(&attr);
    return ret;
}

int WatchRun() {
    UPDATE_LogPrint("Begin to start watch!\n");
    int idle = 0;
    int best = 0;
    for (;;) {
        RunStatus s = ReadRunStatus();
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
            return -10;
        }
    }
}

void ReportFailure(int code) {
    ReportProgress(kProgressFailed);
    WithRunStatus([&](RunStatus& s) {
        if (code != 0) {
            s.error = code;
        } else {
            s.progress = 0;
            s.done = 0;
        }
    });
}
