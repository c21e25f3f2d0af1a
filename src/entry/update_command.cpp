#include <cstdio>
#include <memory>
#include <new>

#include "cmdline/params.h"
#include "common/log.h"
#include "common/run_status.h"
#include "common/runner.h"
#include "common/temp_files.h"
#include "entry/tools.h"
#include "flash/unlock.h"
#include "run/pending.h"
#include "run/relocate.h"
#include "run/supervise.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Each step returns 0 when the command goes on, else the command's result;
// the step has done the clean-up and reboot that its failure calls for.

// A display request (empty component mask): version, inner version or usage.
[[nodiscard]] int ServeDisplayRequest(const UpdateParams& params) {
    int ret = 0;
    if (params.ShowMode == kShowUsage) {
        PrintUsage();
    } else {
        ret = ShowVersion(params.ShowMode);
    }
    fflush(stdout);
    return ret;
}

// Runs from the RAM copy and alone, opens the log with the start line and
// checks the remote address.
[[nodiscard]] int PrepareRun(int argc, char** argv, const UpdateParams& params) {
    if (EnsureWorkingCopy(argv) != 0) {
        (void)RebootDevice();
        return -1;
    }
    if (FUNC_CountPid(argv[0]) >= 2) {
        UPDATE_Print("Update is running, please wait.\n");
        return -1;
    }
    (void)OpenUpdateLog();
    LogStartLine(argc, argv, &params);
    int ret = ValidateRemote(&params);
    if (ret != 0) {
        CloseUpdateLog();
        return ret;
    }
    return 0;
}

// Direct load mode; a failure reboots through the shell.
[[nodiscard]] int RunDirect(UpdateParams& params) {
    int ret = DirectLoad(&params);
    if (ret != 0) {
        UPDATE_LogPrint("load or update failed!\n");
        fflush(stdout);
        CloseUpdateLog();
        RemoveTempFiles();
        (void)RunShellCommand("sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test");
    }
    return ret;
}

// Fatal before the worker runs, after the message: the log is closed and
// the device rebooted.
[[nodiscard]] int FailToStart() {
    fflush(stdout);
    CloseUpdateLog();
    (void)RebootDevice();
    return -1;
}

// Starts the worker on its detached thread with the record.
[[nodiscard]] int StartSupervisedRun(UpdateParams& params) {
    if (InitRunMutex() != 0) {
        UPDATE_LogPrint("Init mutex failed!\n");
        return FailToStart();
    }
    if (StartWorker(UPDATE_LoadUpdate, &params) != 0) {
        UPDATE_LogPrint("load or update failed!\n");
        return FailToStart();
    }
    return 0;
}

// A failed supervised run reboots, unless it only checked the package.
void HandleRunFailure(UpdateParams& params, int result) {
    if (params.CheckFlag == 0) {
        UPDATE_LogPrint("Update failed. System reboot soon...\n");
        fflush(stdout);
        params.RebootFlag = 1;
    } else {
        UPDATE_LogPrint("load or update failed!err:%d\n", result);
        fflush(stdout);
        params.RebootFlag = 0;
        RemoveTempFiles();
    }
}

// The end of a run: unlock, report, and reboot unless told otherwise.
int EndRun(std::unique_ptr<UpdateParams> params, int result) {
    UnlockNorFlash();
    if (result == 0) {
        ReportInstalled(params.get());
    }
    if (params->RebootFlag == 1 && params->CheckFlag == 0) {
        if (result == 0) {
            UPDATE_LogPrint("Update success. System reboot now...");
            fflush(stdout);
        }
        (void)RunShellCommand("cp -rf /var/log/update.log /var/runtime/log/ > /dev/null 2>&1");
        (void)RebootDevice();
    }
    if (result == -10) {
        // The worker may still run and use the record and the log: both
        // stay alive until the process exits.
        (void)params.release();
        return result;
    }
    CloseUpdateLog();
    return result;
}

}  // namespace

int UpdateCommand(int argc, char** argv) {
    std::unique_ptr<UpdateParams> params(new (std::nothrow) UpdateParams{});
    if (!params) {
        (void)RebootDevice();
        return -2;
    }

    FreeWordsText freeWords;
    const int parsed = ParseUpdateArgs(argc, argv, params.get(), &freeWords);
    if (parsed == kParseUsageError) {
        PrintUsage();
        return -1;
    }
    if (parsed != 0) {
        return RunPackageUpdater(params.get(), &freeWords);
    }
    if (params->UpdateType == 0) {
        return ServeDisplayRequest(*params);
    }
    if (int ret = PrepareRun(argc, argv, *params); ret != 0) {
        return ret;
    }

    if (params->DebugFlag == 1) {
        if (int ret = RunDirect(*params); ret != 0) {
            return ret;
        }
        return EndRun(std::move(params), 0);
    }

    if (int ret = StartSupervisedRun(*params); ret != 0) {
        return ret;
    }
    const int result = WatchRun();
    if (result != 0) {
        HandleRunFailure(*params, result);
    }
    return EndRun(std::move(params), result);
}
