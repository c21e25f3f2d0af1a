// The first-stage hand-over to the package's own updater, and bringing the
// package into memory-backed storage that only root can change.
#pragma once

#include "common/result.h"

struct InstallContext;
struct LinkPair;
struct UpdateRun;

// Makes sure the package lies in memory-backed storage in a file only root
// can change: a package elsewhere, or one that is not root's own without
// write permission for group and others, is copied into a new
// /tmp/Program.bin made by this run (mode 0600, created exclusively after
// the name is removed), which the end of the run then removes. *copied
// tells whether it was; a copy marks run.PackageCopied. Returns 0 or kFailed.
[[nodiscard]] int RelocatePackage(UpdateRun& run, const char* package, bool* copied);

// The first-stage hand-over: extract the updater, bring the package into
// memory-backed storage, link it, relaunch the updater as a second stage.
// Returns 0 or the failing code (the relaunch's decoded status included).
[[nodiscard]] int HandOverToPackageUpdater(const InstallContext& ctx, LinkPair* link);
