#include "common/run_status.h"

#include "common/result.h"

int InitRunMutex(UpdateRun& run) {
    return pthread_mutex_init(&run.Mutex, nullptr) == 0 ? kOk : kFailed;
}

RunStatus ReadRunStatus(UpdateRun& run) {
    RunStatus copy{};
    WithRunStatus(run, [&](RunStatus& s) { copy = s; });
    return copy;
}
