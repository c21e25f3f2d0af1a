// The component sequence of a package run: the requested mask turned into
// installation steps, the link that keeps the package across a relaunch,
// and the report of what was installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/components.h"
#include "common/result.h"

struct InstallContext;
struct UpdateParams;
struct UpdateRun;

inline constexpr size_t kLinkNameSize = 513;

// The hard link of one first-stage step: the relaunched updater removes
// the package when it finishes, the link gives it back afterwards.
struct LinkPair {
    char LinkName[kLinkNameSize];     // package directory + "/ln" + step name
    char PackageName[kLinkNameSize];  // package directory + "/Program.bin"
    int32_t Created;                  // 1: made for this step, rename it back
};

inline constexpr const char* kAllStepName = kComponents[0].StepName;

// Step name of bit number i (0..11) of a component mask.
const char* StepName(int bit);

// Removes the links of the steps (/tmp/lnAll.bin and the others) that a
// killed first stage left behind, which would keep a package in RAM until
// the reboot. Only for a first stage that holds the run lock alone.
void RemoveStaleLinks();

// Runs the steps of ctx->Record's mask. Returns 0 or the first failing
// step's code.
[[nodiscard]] int RunComponentSequence(InstallContext* ctx);
// One step: the "all" component narrowed to the board, the first-stage bit
// added in a first stage, the link renamed back after the step. Returns
// the installation's result.
[[nodiscard]] int InstallComponentStep(InstallContext* ctx);
// Links LinkName to PackageName. Returns 0 or kFailed.
[[nodiscard]] int MakePackageLink(const LinkPair* pair);
// Reports the installed components after a successful run; a first stage
// reports nothing (its relaunched updater did) unless it installed itself
// (run.InstalledHere).
void ReportInstalled(const UpdateRun& run, const UpdateParams* params);
