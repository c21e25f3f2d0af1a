#include "common/temp_files.h"

#include "common/runner.h"

void RemoveTempPackage() { (void)RunShellCommand("rm -rf /tmp/Program.bin /tmp/psResult"); }

void RemoveTempFiles() {
    RemoveTempPackage();
    (void)RunShellCommand("rm -rf /tmp/update_rate.log");
}
