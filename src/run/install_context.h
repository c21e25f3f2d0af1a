// What one installation step of a package run receives.
#pragma once

#include <cstdint>

#include "package/package.h"

struct UpdateParams;
struct UpdateRun;

struct InstallContext {
    const UpdateParams* Record;
    int32_t Component;          // bits of the current step, may hold 0x040
    const char* Name;           // step name: "All.bin" or a sub-image name
    const char* PackageFile;    // local file name of the package
    const FileTable* Table;     // the package's sub-image table
    int32_t PackageCrc;         // CRC from the package head
    uint8_t* Digest;            // the 33-byte signed digest buffer
    bool OwnCopy = false;       // PackageFile is the run's own copy in /tmp
    UpdateRun* Run = nullptr;   // the state the step publishes its progress in
};
