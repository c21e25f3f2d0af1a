// Preparing the running device before flash is written: stopping its
// services and moving the tools and libraries the writers need into RAM.
#pragma once

#include <cstddef>

inline constexpr char kCmdTmpDir[] = "/var/cmdtmp";

// 1 once StopServices has run in this process. Touched by one thread only
// in any run (the worker, or the main thread in direct load mode).
extern int ServicesStopped;

// Stops the board agent, the daemon and core processes and the database.
// Results of the commands are ignored.
void StopServices();

// The shell pipeline that names the dynamic loader in /lib.
inline constexpr char kLoaderNamePipeline[] =
    "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'";
// Longest loader line read from the pipeline (the line end included).
inline constexpr size_t kLoaderLineMax = 31;

// Copies busybox, the system tools, mmcwrite and the C libraries to
// /var/cmdtmp and binds them over the installed ones. Returns 0, or -1 when
// the loader name cannot be obtained from kLoaderNamePipeline.
[[nodiscard]] int PrepareTools();

// Copies the model files to the data disk.
void CopyModelFiles();
