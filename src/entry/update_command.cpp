#include <cstdio>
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

// The end of a run: unlock, report, and reboot unless told otherwise.
int EndRun(UpdateParams* params, int result) {
    UnlockNorFlash();
    if (result == 0) {
        ReportInstalled(params);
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
        return result;
    }
    delete params;
    CloseUpdateLog();
    return result;
}

}  // namespace

int UpdateCommand(int argc, char** argv) {
    auto* params = new (std::nothrow) UpdateParams{};
    if (params == nullptr) {
        (void)RebootDevice();
        return -2;
    }

    FreeWordsText freeWords;
    int parsed = ParseUpdateArgs(argc, argv, params, &freeWords);
    if (parsed == kParseUsageError) {
        PrintUsage();
        delete params;
        return -1;
    }
    if (parsed != 0) {
        int ret = RunPackageUpdater(params, &freeWords);
        delete params;
        return ret;
    }

    if (params->UpdateType == 0) {
        int ret = 0;
        if (params->ShowMode == kShowUsage) {
            PrintUsage();
        } else {
            ret = ShowVersion(params->ShowMode);
        }
        delete params;
        fflush(stdout);
        return ret;
    }

    if (EnsureWorkingCopy(argv) != 0) {
        delete params;
        (void)RebootDevice();
        return -1;
    }

    if (FUNC_CountPid(argv[0]) >= 2) {
        UPDATE_Print("Update is running, please wait.\n");
        delete params;
        return -1;
    }

    (void)OpenUpdateLog();
    LogStartLine(argc, argv, params);

    int ret = ValidateRemote(params);
    if (ret != 0) {
        delete params;
        CloseUpdateLog();
        return ret;
    }

    int result = 0;
    if (params->DebugFlag == 1) {
        result = DirectLoad(params);
        if (result != 0) {
            UPDATE_LogPrint("load or update failed!\n");
            fflush(stdout);
            delete params;
            CloseUpdateLog();
            RemoveTempFiles();
            (void)RunShellCommand("sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test");
            return result;
        }
        return EndRun(params, 0);
    }

    if (InitRunMutex() != 0) {
        UPDATE_LogPrint("Init mutex failed!\n");
        fflush(stdout);
        delete params;
        CloseUpdateLog();
        (void)RebootDevice();
        return -1;
    }
    if (StartWorker(UPDATE_LoadUpdate, params) != 0) {
        UPDATE_LogPrint("load or update failed!\n");
        fflush(stdout);
        delete params;
        CloseUpdateLog();
        (void)RebootDevice();
        return -1;
    }
    result = WatchRun();

    if (result != 0) {
        if (params->CheckFlag == 0) {
            UPDATE_LogPrint("Update failed. System reboot soon...\n");
            fflush(stdout);
            params->RebootFlag = 1;
        } else {
            UPDATE_LogPrint("load or update failed!err:%d\n", result);
            fflush(stdout);
            params->RebootFlag = 0;
            RemoveTempFiles();
        }
    }
    return EndRun(params, result);
}
