#include "run/pending.h"

#include "common/log.h"
#include "package/version.h"

int ShowVersion(uint16_t mode) {
    UPDATE_ShowVersion(mode);
    return 0;
}
