// Steps of the update flow whose subsystems are not part of this build yet.
// Each one fails with a clear message; none reports success. ShowVersion
// is the version display of the package library.
#pragma once

#include <cstdint>

#include "cmdline/params.h"
#include "common/result.h"

// Shows the version (mode 20) or inner version (mode 0). Returns 0 or kFailed.
[[nodiscard]] int ShowVersion(uint16_t mode);
