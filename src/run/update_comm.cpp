#include "run/update_comm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_status.h"
#include "common/system.h"
#include "flash/layout.h"
#include "run/install.h"
#include "run/install_context.h"

static constexpr const char* kLogModule = kModUpdateComm;

namespace {

// Bits 0..10 take steps of their own; the tvconfig bit is never requested
// with the built-in profiles.
constexpr int kLastSequenceBit = 10;

// The board's "all" set: uImage, program, activex and OEM as supported.
uint32_t BoardAllSet() { return ActiveProfile().ComponentMask & kCompAll; }

// Compares for equality: with a board set of 0x023, a mask of 0x0A3 does not match and its bits
// run as separate steps.
bool MatchesAllSet(uint32_t mask) { return (mask & kCompAll) == BoardAllSet(); }

[[nodiscard]] int RunStep(InstallContext* ctx, uint32_t component, const char* name) {
    // InstallComponentStep overwrites Component with its adjusted mask, so it is set afresh for
    // each step.
    ctx->Component = static_cast<int32_t>(component);
    ctx->Name = name;
    int ret = InstallComponentStep(ctx);
    if (ret != 0) {
        UPDATE_LogPrint("update %s failed! ulRet=%d\n", name, ret);
    }
    return ret;
}

}  // namespace

const char* StepName(int bit) {
    return bit >= 0 && bit < kComponentBits ? ComponentOfBit(bit).StepName : "";
}

void RemoveStaleLinks() {
    System& sys = CurrentSystem();
    auto remove = [&sys](const char* name) {
        const std::string link = sys.Path((std::string("/tmp/ln") + name).c_str());
        struct stat st {};
        // Only a regular file can be a link of a package; anything else is
        // no trace of ours.
        if (lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(link.c_str()) == 0) {
            UPDATE_LogOnly("removed stale link %s\n", link.c_str());
        }
    };
    for (const ComponentRow& row : kComponents) {
        remove(row.StepName);
    }
}

int RunComponentSequence(InstallContext* ctx) {
    const uint32_t mask = ctx->Record->UpdateType;
    uint32_t rest = mask & ~kCompFirstStage;
    if (MatchesAllSet(rest)) {
        if (int ret = RunStep(ctx, kCompAll, kAllStepName); ret != 0) {
            return ret;
        }
        rest &= ~(kCompAll | kCompFirstStage | kCompOem);
    }
    for (int i = 0; i <= kLastSequenceBit; ++i) {
        const uint32_t bit = 1u << i;
        if ((rest & bit) == 0) {
            continue;
        }
        if (int ret = RunStep(ctx, bit, ComponentOfBit(i).StepName); ret != 0) {
            return ret;
        }
    }
    return 0;
}

int InstallComponentStep(InstallContext* ctx) {
    LinkPair pair{};
    uint32_t component = static_cast<uint32_t>(ctx->Component);
    if (component == kCompAll) {
        component = BoardAllSet();
    }
    // RunComponentSequence strips this bit from its steps, so it is restored here from the
    // requested mask.
    if ((ctx->Record->UpdateType & kCompFirstStage) != 0) {
        component |= kCompFirstStage;
    }
    ctx->Component = static_cast<int32_t>(component);
    const int ret = UPDATE_InstallComponent(ctx, &pair);
    // Done whether or not the installation succeeded; a failed rename is only logged and leaves
    // the step's result as it was.
    if (pair.Created == 1) {
        if (rename(pair.LinkName, pair.PackageName) != 0) {
            UPDATE_LogPrint("failed to rename %s to %s, error: %s\n", pair.LinkName,
                            pair.PackageName, strerror(errno));
        } else if (access(pair.LinkName, F_OK) == 0) {
            // The package was still there under its name: rename leaves two
            // names of one file alone, and the link would keep the package
            // in memory after its removal.
            (void)unlink(pair.LinkName);
        }
    }
    return ret;
}

int MakePackageLink(const LinkPair* pair) {
    if (link(pair->PackageName, pair->LinkName) != 0) {
        UPDATE_LogPrint("failed to create hard link %s for %s, error %s\n", pair->LinkName,
                        pair->PackageName, strerror(errno));
        return kFailed;
    }
    UPDATE_LogOnly("create hard link %s success\n", pair->LinkName);
    return 0;
}

void ReportInstalled(const UpdateRun& run, const UpdateParams* params) {
    const uint32_t mask = params->UpdateType;
    if ((mask & kCompFirstStage) != 0 && !run.InstalledHere) {
        return;
    }
    if (MatchesAllSet(mask)) {
        UPDATE_LogPrint("update all success!\n");
        return;
    }
    for (int i = 0; i <= kLastSequenceBit; ++i) {
        const char* name = ComponentOfBit(i).ReportName;
        if ((mask & (1u << i)) != 0 && name != nullptr) {
            UPDATE_LogPrint("update %s success!\n", name);
        }
    }
}
