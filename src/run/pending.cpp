/*
 * Forwards the mode to the package library's version display, returning 0.
 */
#include "run/pending.h"

#include "common/log.h"
#include "package/version.h"

static constexpr const char* kLogModule = kModUpdate;

int ShowVersion(uint16_t mode) {
    UPDATE_ShowVersion(mode);
    return 0;
}
