#include <cstdio>
#include <memory>
#include <new>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/runner.h"
#include "common/temp_files.h"
#include "crypto/decrypt_stage.h"
#include "entry/reboot.h"
#include "entry/tools.h"
#include "flash/unlock.h"
#include "run/direct_load.h"
#include "run/install.h"
#include "run/pending.h"
#include "run/relocate.h"
#include "run/single_instance.h"

#include "run/update_comm.h"
#include "run/supervise.h"
#include "run/worker.h"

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
[[nodiscard]] int PrepareRun(int argc, char** argv, const UpdateParams& params, UpdateRun& run) {
    // A first stage takes the lock before it copies itself: of updaters
    // started together exactly one goes on, the others refuse before they
    // touch the working copy. A second stage shares its first stage's lock
    // and keeps it while it writes, even when its first stage is killed.
    const bool firstStage = (params.UpdateType & kCompFirstStage) != 0;
    const InstanceLock lock =
        AcquireInstanceLock(firstStage ? LockRole::FirstStage : LockRole::SecondStage);
    if (lock == InstanceLock::Busy) {
        UPDATE_Print("Update is running, please wait.\n");
        return kFailed;
    }
    if (EnsureWorkingCopy(argv) != 0) {
        (void)RebootDevice();
        return kFailed;
    }
    // The count is racy between processes that start together: it decides
    // only where the lock cannot.
    if (lock != InstanceLock::Held && FUNC_CountPid(argv[0]) >= 2) {
        UPDATE_Print("Update is running, please wait.\n");
        return kFailed;
    }
    (void)OpenUpdateLog();
    LogStartLine(argc, argv, &params);
    // Alone now: a key-factor file can only be one that an earlier run left
    // when it was killed or lost its power while its jobs ran.
    (void)RemoveKeyFactorFile();
    // No other updater runs: what a killed run left behind goes.
    if (firstStage && lock == InstanceLock::Held) {
        RemoveStaleLinks();
        OwnStaleLinks(run);
    }
    int ret = ValidateRemote(&params);
    if (ret != 0) {
        CloseUpdateLog();
        return ret;
    }
    return 0;
}

// Direct load mode; a failure reboots through the shell.
[[nodiscard]] int RunDirect(UpdateRun& run, UpdateParams& params) {
    int ret = DirectLoad(run, &params);
    if (ret != 0) {
        UPDATE_LogPrint("load or update failed!\n");
        fflush(stdout);
        CloseUpdateLog();
        RemoveTempFiles(DownloadOwner(params.TransType));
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
    return kFailed;
}

// Starts the worker on its detached thread with the record and the run.
[[nodiscard]] int StartSupervisedRun(UpdateRun& run, WorkerArg& arg) {
    if (InitRunMutex(run) != 0) {
        UPDATE_LogPrint("Init mutex failed!\n");
        return FailToStart();
    }
    if (StartWorker(UPDATE_LoadUpdate, &arg) != 0) {
        UPDATE_LogPrint("load or update failed!\n");
        return FailToStart();
    }
    return 0;
}

// The record and the run state of a command, and whether the worker may
// still use them.
struct CommandState {
    std::unique_ptr<UpdateParams> params;
    std::unique_ptr<UpdateRun> run;
    std::unique_ptr<WorkerArg> worker;
    // A worker was started and not seen to end (the supervising loop gave
    // up on it, or the command ends otherwise before its end): the record,
    // the run state, the worker's argument and the log stay alive until the
    // process exits.
    bool workerMayOutlive = false;
};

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
        RemoveTempFiles(DownloadOwner(params.TransType));
    }
}

// The end of a run: unlock, report, and reboot unless told otherwise.
int EndRun(CommandState& state, int result) {
    const std::unique_ptr<UpdateParams>& params = state.params;
    UnlockNorFlash();
    if (result == 0) {
        ReportInstalled(*state.run, params.get());
    }
    if (params->RebootFlag == 1 && params->CheckFlag == 0) {
        if (result == 0) {
            UPDATE_LogPrint("Update success. System reboot now...");
            fflush(stdout);
        }
        (void)RunShellCommand("cp -rf /var/log/update.log /var/runtime/log/ > /dev/null 2>&1");
        (void)RebootDevice();
    }
    if (state.workerMayOutlive) {
        (void)state.params.release();
        (void)state.run.release();
        (void)state.worker.release();
        return result;
    }
    CloseUpdateLog();
    return result;
}

// The command; state receives the record as soon as it exists.
int RunUpdateCommand(int argc, char** argv, CommandState& state) {
    state.params = std::make_unique<UpdateParams>();
    const std::unique_ptr<UpdateParams>& params = state.params;
    // A new run state: status and download figures start at zero.
    state.run = std::make_unique<UpdateRun>();
    UpdateRun& run = *state.run;

    FreeWordsText freeWords;
    const int parsed = ParseUpdateArgs(argc, argv, params.get(), &freeWords);
    if (parsed == kParseUsageError) {
        PrintUsage();
        return kFailed;
    }
    if (parsed != 0) {
        return RunPackageUpdater(run, params.get(), &freeWords);
    }
    if (params->UpdateType == 0) {
        return ServeDisplayRequest(*params);
    }
    if (int ret = PrepareRun(argc, argv, *params, run); ret != 0) {
        return ret;
    }

    if (params->DebugFlag == 1) {
        if (int ret = RunDirect(run, *params); ret != 0) {
            return ret;
        }
        return EndRun(state, 0);
    }

    state.worker = std::make_unique<WorkerArg>(WorkerArg{.Params = params.get(), .Run = &run});
    if (int ret = StartSupervisedRun(run, *state.worker); ret != 0) {
        return ret;
    }
    // Until it is seen to end, the worker may outlive the command: any way
    // out from here (a given-up run, running out of memory) keeps its record
    // and run state alive.
    state.workerMayOutlive = true;
    const int result = WatchRun(run);
    if (result != kNoProgress) {
        // The worker's last steps (record, "done!", package removal) end
        // before the log closes, the process exits or the reboot starts.
        WaitWorkerEnded(run);
        state.workerMayOutlive = false;
    }
    if (result != 0) {
        HandleRunFailure(*params, result);
    }
    return EndRun(state, result);
}

// Out of memory (std::bad_alloc) anywhere in the command ends it with kNoMemory
// through the path of a failed run: reported, and the device rebooted unless
// the run only checks. Without a record nothing is known of the options, so
// the device reboots. Should that path run out of memory too, kNoMemory is all that
// is left to give.
int EndOutOfMemory(CommandState& state) {
    try {
        if (!state.params) {
            (void)RebootDevice();
            return kNoMemory;
        }
        HandleRunFailure(*state.params, kNoMemory);
        return EndRun(state, kNoMemory);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

}  // namespace

int UpdateCommand(int argc, char** argv) {
    CommandState state;
    try {
        return RunUpdateCommand(argc, argv, state);
    } catch (const std::bad_alloc&) {
        return EndOutOfMemory(state);
    }
}
