#include "run/pending.h"

#include "common/log.h"
#include "package/version.h"
#include "run/install_context.h"

static constexpr const char* kLogModule = kModUpdate;

void ReportInstalled(const UpdateParams*) {}

int RunComponentSequence(InstallContext*) {
    UPDATE_LogPrint("component installation is not available in this build\n");
    return -1;
}

int ShowVersion(uint16_t mode) {
    UPDATE_ShowVersion(mode);
    return 0;
}
