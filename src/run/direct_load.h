// Direct load mode (the debug option): one raw image is fetched, or taken
// where it lies, and written straight to its partition, without a package,
// a worker thread or supervision.
#pragma once

#include <cstdint>

#include "cmdline/params.h"
#include "common/result.h"

struct UpdateRun;

// Loads the first image of the table whose component bit the record asks
// for. Returns 0, kFailed when no such component is asked for or the image
// cannot be fetched, or the writer's code when the write fails. Progress
// goes to run.
[[nodiscard]] int DirectLoad(UpdateRun& run, UpdateParams* params);

// The size of the file in bytes as stat reports it, or -1.
[[nodiscard]] int64_t FileSizeOf(const char* path);
