#include "common/log.h"
#include "run/run_status.h"
#include "run/supervise.h"

static constexpr const char* kLogModule = kModUpdate;

void ReportFailure(int code) {
    WithRunStatus([&](RunStatus& s) {
        s.error = code != 0 ? code : -1;
        if (code == 0) {
            s.progress = 0;
            s.done = 0;
        }
    });
}

void* UPDATE_LoadUpdate(void* /*arg*/) {
    UPDATE_LogOnly("UPDATE_LoadUpdate\n");
    // Package runs are not part of this build yet: fail, never succeed.
    UPDATE_LogPrint("package run is not available in this build\n");
    ReportFailure(-1);
    return nullptr;
}
