/*
 * Deletes a run's leftovers under /tmp through the shell, ignoring the results; rm -f accepts
 * files that are already gone.
 */
#include "common/temp_files.h"

#include "common/runner.h"

void RemoveTempPackage(PackageOwner owner) {
    (void)RunShellCommand(owner == PackageOwner::ThisRun ? "rm -rf /tmp/Program.bin /tmp/psResult"
                                                         : "rm -rf /tmp/psResult");
}

void RemoveTempFiles(PackageOwner owner) {
    RemoveTempPackage(owner);
    (void)RunShellCommand("rm -rf /tmp/update_rate.log");
}
