#include "run/pending.h"

#include "common/log.h"
#include "package/version.h"
#include "run/install_context.h"

static constexpr const char* kLogModule = kModUpdate;

int DirectLoad(UpdateParams*) {
    UPDATE_LogPrint("direct load mode is not available in this build\n");
    return -1;
}

void ReportInstalled(const UpdateParams*) {}

int NeedEnvUpdate() {
    // Until the boot environment can be checked, a boot loader run must not
    // go on as if the blocks were in line.
    return 1;
}

int UpdateEnvCrc() {
    UPDATE_LogPrint("\nboot environment update is not available in this build\n");
    return -1;
}

int RunComponentSequence(InstallContext*) {
    UPDATE_LogPrint("component installation is not available in this build\n");
    return -1;
}

int ShowVersion(uint16_t mode) {
    UPDATE_ShowVersion(mode);
    return 0;
}
