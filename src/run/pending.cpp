#include "run/pending.h"

#include "common/log.h"

static constexpr const char* kLogModule = kModUpdate;

int RunDelegatedPackage(const UpdateParams*, const char*, const char*, const char*) {
    UPDATE_LogPrint("delegated run is not available in this build\n");
    return -1;
}

int DirectLoad(UpdateParams*) {
    UPDATE_LogPrint("direct load mode is not available in this build\n");
    return -1;
}

void ReportInstalled(const UpdateParams*) {}

int ShowVersion(uint16_t) {
    UPDATE_LogPrint("version display is not available in this build\n");
    return -1;
}
