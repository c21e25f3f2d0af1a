#include "common/run_status.h"

#include "common/result.h"

namespace {
pthread_mutex_t g_runMutex = PTHREAD_MUTEX_INITIALIZER;
RunStatus g_runStatus{};
}  // namespace

pthread_mutex_t& RunMutex() { return g_runMutex; }

int InitRunMutex() { return pthread_mutex_init(&g_runMutex, nullptr) == 0 ? kOk : kFailed; }

RunStatus& RunStatusUnlocked() { return g_runStatus; }

void ResetRunStatus() {
    WithRunStatus([](RunStatus& s) { s = RunStatus{}; });
}

RunStatus ReadRunStatus() {
    RunStatus copy{};
    WithRunStatus([&](RunStatus& s) { copy = s; });
    return copy;
}
