// OEM customization: the archive of a brand edition carried by a package
// (manufacturing and configuration information, boot logo, resources) is
// unpacked and each of its files handed to the device tool that stores it.
#pragma once

inline constexpr char kOemDir[] = "/tmp/oem";
inline constexpr char kManuInfoFile[] = "/tmp/oem/manuinfo.txt";
inline constexpr char kManuInfoAdapted[] = "/tmp/oem/manuinfoTmp.txt";
inline constexpr char kOemCfgInfoFile[] = "/tmp/oem/cfginfo.txt";

// Unpacks the archive in a fresh directory of its own and moves its oem
// directory to /tmp/oem, then loads what it holds; a failing later step is
// logged and the next one runs. Returns 0, or the non-zero result of the
// unpacking: -1 for an archive refused before unpacking (not a regular
// file; read differently by different unpackers; an entry outside oem/,
// twice, or neither file nor directory; more than /tmp can spare).
// Set-user-id and set-group-id bits of the unpacked files are cleared.
[[nodiscard]] int UPDATE_LoadCustom(const char* archive);

// Writes the manufacturing information (kManuInfoFile) with this device's
// identity lines from /proc/env into kManuInfoAdapted, both where
// CurrentSystem().Path() puts them. Returns 0 or -1
// (reported).
[[nodiscard]] int UPDATE_AdaptManuInfo();

// Loads a configuration-information file with loadtools. Returns 0 when the
// file does not exist, otherwise the result of loadtools.
[[nodiscard]] int UPDATE_LoadCfgInfo(const char* path);
