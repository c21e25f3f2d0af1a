// The installed version record, the boot loader revision, the version
// display and the record of recent updates.
#pragma once

#include <cstdint>

#include "common/text.h"
#include "flash/layout.h"

inline constexpr char kVersionFile[] = "/program/.version";
inline constexpr char kVersionFallback[] = "/.version";
inline constexpr char kUbootRevFile[] = "/proc/uboot_rev";
inline constexpr char kUpdateRecordFile[] = "/var/runtime/log/update_record.log";
inline constexpr char kUnknownVersion[] = "Unknown";

using VersionText = FixedText<128>;

// What the version record holds; fields whose line is missing keep what
// the caller put in them.
struct InstalledVersion {
    VersionText PubVersion;
    VersionText NewPubVersion;
    VersionText InnerVersion;
    VersionText BuildDate;
    VersionText BuildTime;
};

// The device's version facts are read where CurrentSystem().Path() puts
// kVersionFile (kVersionFallback when it does not exist) and kUbootRevFile;
// the board type is the system's.

// Reads the installed version record. Returns 0, or -1 when it cannot be
// opened (the three versions then read "Unknown").
[[nodiscard]] int UPDATE_GetVersion(InstalledVersion* out);

// The boot loader revision (first line of the revision file, line end
// removed). Returns 0, or -1 with "Unknown".
[[nodiscard]] int UPDATE_GetUbootVersion(VersionText* out);

// The build-date suffix ".YYMMDD" of a "year-month-day" date (".000000"
// when unreadable), appended to text within its 127 characters.
void AppendBuildDateSuffix(VersionText* text, const char* buildDate);

// Prints the version display of the -innerversion (0) or -version (20) mode.
void UPDATE_ShowVersion(uint16_t showMode);

// Counts "Previous" in the record file. Returns 0 (count set) or -1.
[[nodiscard]] int UPDATE_CountRecords(const char* path, int* count);

// Keeps the last 9 of n records (drops the first 3n-27 lines in place).
// Returns 0, or -1 (cannot open, fewer lines than to drop, write failed).
[[nodiscard]] int UPDATE_TrimRecords(const char* path, int n);
