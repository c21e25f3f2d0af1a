// Log and console reporting: every notable event goes to the update log with
// a time stamp and a source tag, and as bare text to standard output.
#pragma once

#include <ctime>

// Source tags of the log prefix. Readers of device logs filter on these four
// names, so every logging file picks one of them as its kLogModule.
inline constexpr char kModUpdate[] = "update.c";
inline constexpr char kModUpdateComm[] = "update_comm.c";
inline constexpr char kModUpdateNvram[] = "update_nvram.c";
inline constexpr char kModVerCmp[] = "ver_cmp.c";

inline constexpr char kUpdateLogPath[] = "/var/log/update.log";

// Opens the update log (kUpdateLogPath where CurrentSystem().Path() puts
// it) in "a+" mode, closing a previous handle first. Returns 0, or -1 after
// printing the open-failure message.
[[nodiscard]] int OpenUpdateLog();
// Closes the update log; later log lines are dropped.
void CloseUpdateLog();
// True while a log handle is open.
bool UpdateLogIsOpen();

// Formats "YYYY-MM-DD" and "HH:MM:SS" of a broken-down local time into two
// 12-byte buffers, as every log line starts.
void FormatLogStamp(const struct tm& tm, char (&date)[12], char (&clock)[12]);

// Log and print. The module and line come from the call site (macros below).
void UPDATE_LogPrintAt(const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Log only.
void UPDATE_LogOnlyAt(const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Print only: formatted write to standard output, then flush.
void UPDATE_Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Each logging source file defines
//   static constexpr const char* kLogModule = kModUpdate;   (or another tag)
#define UPDATE_LogPrint(...) UPDATE_LogPrintAt(kLogModule, __LINE__, __VA_ARGS__)
#define UPDATE_LogOnly(...) UPDATE_LogOnlyAt(kLogModule, __LINE__, __VA_ARGS__)
