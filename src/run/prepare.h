// Preparing the running device before flash is written: stopping its
// services and moving the tools and libraries the writers need into RAM.
#pragma once

#include "common/result.h"

#include <cstddef>

struct UpdateRun;

inline constexpr char kCmdTmpDir[] = "/var/cmdtmp";

// Stops the board agent, the daemon and core processes and the database,
// and marks run.ServicesStopped. Results of the commands are ignored.
void StopServices(UpdateRun& run);

// The shell pipeline that names the dynamic loader in /lib.
inline constexpr char kLoaderNamePipeline[] =
    "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'";
// Longest loader line read from the pipeline (the line end included).
inline constexpr size_t kLoaderLineMax = 31;

// Copies busybox, the system tools, mmcwrite and the C libraries to
// /var/cmdtmp and binds them over the installed ones. Returns 0, or kFailed when
// the loader name cannot be obtained from kLoaderNamePipeline.
[[nodiscard]] int PrepareTools();

// Copies the model files to the data disk.
void CopyModelFiles();
