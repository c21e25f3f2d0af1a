// Steps of the update flow whose subsystems are not part of this build yet.
// Each one fails with a clear message; none reports success.
#pragma once

#include "cmdline/params.h"

// Delegated run after validation: fetch, extract the package's updater and
// relaunch it with argText. Returns 0 or a failure code.
[[nodiscard]] int RunDelegatedPackage(const UpdateParams* params, const char* source,
                                      const char* local, const char* argText);
// Direct load mode. Returns 0 or a failure code.
[[nodiscard]] int DirectLoad(UpdateParams* params);
// Reports the installed components after a successful run.
void ReportInstalled(const UpdateParams* params);
// Shows the version (mode 20) or inner version (mode 0). Returns 0 or -1.
[[nodiscard]] int ShowVersion(uint16_t mode);
