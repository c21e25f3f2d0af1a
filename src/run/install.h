// Installing one step of a package run: verification, the hand-over to the
// package's own updater in a first stage, the updater's tools, decryption,
// customization, and the writes in their fixed order with progress between
// them; the boot loader force rule's step as part of it.
#pragma once

#include <cstdint>

#include "common/temp_files.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/verify.h"
#include "run/update_comm.h"

struct InstallContext;
struct UpdateRun;

inline constexpr char kCustomArchive[] = "/tmp/custom.zip";
inline constexpr char kUpdaterToolLink[] = "/tmp/update";

// Memory-backed file systems, by statfs type.
inline constexpr unsigned long kTmpfsMagic = 0x1021994;
inline constexpr unsigned long kRamfsMagic = 0x858458f6;

// Installs the step of ctx (component bits and name set). Clears
// link->Created; a first-stage hand-over fills link. Returns 0 or the code
// of the step that ended it.
[[nodiscard]] int UPDATE_InstallComponent(InstallContext* ctx, LinkPair* link);

// Whose /tmp/Program.bin is at the end of the run: its own when the
// transfer fetched it there or the run copied it there.
PackageOwner TempPackageOwner(const UpdateRun& run, uint16_t transType);
// Called by a first stage that holds the run lock alone: no other updater
// runs, so a file under the name of a link the hand-over is about to make (a
// package directory on a RAM file system other than /tmp) is one a killed run
// left, and the hand-over removes it.
void OwnStaleLinks(UpdateRun& run);
// Removes the regular file at linkName after OwnStaleLinks, logging it.
void RemoveStaleLink(const UpdateRun& run, const char* linkName);

// True when the updater entry lies wholly inside the package file and is
// not empty: a cut package must not yield a short updater.
[[nodiscard]] bool UpdaterIsWhole(const UPDATE_FILE_INFO_S& updater, const char* package);

// The updater entry of a table (program position + 4) and the
// customization archive (program position + 6).
const UPDATE_FILE_INFO_S& UpdaterEntry(const FileTable& table);
const UPDATE_FILE_INFO_S& CustomEntry(const FileTable& table);

// The rule as a step of the installation: writes the package's boot loader
// when a row fires. Returns 0 (no row, or written) or the writer's code;
// *wrote tells whether the boot loader was written.
[[nodiscard]] int ApplyBootLoaderRule(const InstallContext& ctx, bool* wrote);
