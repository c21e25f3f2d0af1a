// OEM customization: the archive of a brand edition carried by a package
// (manufacturing and configuration information, boot logo, resources) is
// unpacked and each of its files handed to the device tool that stores it.
#pragma once

inline constexpr char kOemDir[] = "/tmp/oem";
inline constexpr char kManuInfoFile[] = "/tmp/oem/manuinfo.txt";
inline constexpr char kManuInfoAdapted[] = "/tmp/oem/manuinfoTmp.txt";
inline constexpr char kOemCfgInfoFile[] = "/tmp/oem/cfginfo.txt";

// Unpacks the archive into /tmp (its files arrive in /tmp/oem) and loads
// what it holds; a failing later step is logged and the next one runs.
// Returns 0, or the non-zero result of the unpacking (-1 for an archive
// with an entry that would land outside /tmp).
[[nodiscard]] int UPDATE_LoadCustom(const char* archive);

// Writes the manufacturing information (kManuInfoFile) with this device's
// identity lines from /proc/env into kManuInfoAdapted, both where
// CurrentSystem().Path() puts them. Returns 0 or -1
// (reported).
[[nodiscard]] int UPDATE_AdaptManuInfo();

// Loads a configuration-information file with loadtools. Returns 0 when the
// file does not exist, otherwise the result of loadtools.
[[nodiscard]] int UPDATE_LoadCfgInfo(const char* path);
