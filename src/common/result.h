// Result codes of the updater's operations and of an update run.
//
// Operations return 0 or one of these codes and pass a callee's code up
// unchanged; the first failure of a run becomes the update command's exit
// status (its low eight bits). Codes travel as int, so every value here
// compares and converts as one. Every code below can end a run and so
// appears in the exit table of README.md and update(8).
//
// Not result codes, though they share some of the numbers: the exit status
// of an external command (RunShellCommand, RunArgvCommand), the status 1 that
// flashcp and flash_eraseall end with, and the download status figure of the
// status file. The decryption tool answers kOk or kFailed.
#pragma once

enum ResultCode : int {
    kOk = 0,
    // Failed, with the cause already reported where it happened.
    kFailed = -1,
    // A buffer or record could not be allocated.
    kNoMemory = -2,
    // A file could not be opened or created.
    kOpenFailed = -3,
    // A seek in a file failed.
    kSeekFailed = -4,
    // A read of a file failed.
    kReadFailed = -5,
    // The run's libraries and tools could not be copied to RAM.
    kToolsNotCopied = -5,
    // A write to a file failed.
    kWriteFailed = -6,
    // The installed version is unreadable, or the package is not newer.
    kNotNewer = -7,
    // The board is not in the package's compatibility list.
    kBoardIncompatible = -8,
    // The package CRC is wrong or cannot be computed.
    kCrcMismatch = -9,
    // The run made no progress for the supervision limit.
    kNoProgress = -10,
    // The package signature is wrong or cannot be checked.
    kSignatureMismatch = -12,
    // The installed and the package inner versions form a forbidden pair.
    kForbiddenVersionPair = -13,
    // An HTTP download ended with a file too small to be a package.
    kDownloadTooSmall = 2,
    // An HTTP download failed.
    kDownloadFailed = 4,
};

// Messages that the specified code is reported with wherever it arises,
// logged and printed as they stand ("%s").
inline constexpr char kCrcMismatchMessage[] = "update check crc failed.\n";
inline constexpr char kSignatureMismatchMessage[] = "update check digital signature failed.\n";
inline constexpr char kBoardIncompatibleMessage[] = "Board type is not compatible.\n";

// One row per distinct code, by name: the exit tables of the documents are
// checked against it.
struct ResultInfo {
    ResultCode Code;
    const char* Name;
};

inline constexpr ResultInfo kResultTable[] = {
    {.Code = kOk, .Name = "kOk"},
    {.Code = kFailed, .Name = "kFailed"},
    {.Code = kNoMemory, .Name = "kNoMemory"},
    {.Code = kOpenFailed, .Name = "kOpenFailed"},
    {.Code = kSeekFailed, .Name = "kSeekFailed"},
    {.Code = kReadFailed, .Name = "kReadFailed"},
    {.Code = kWriteFailed, .Name = "kWriteFailed"},
    {.Code = kNotNewer, .Name = "kNotNewer"},
    {.Code = kBoardIncompatible, .Name = "kBoardIncompatible"},
    {.Code = kCrcMismatch, .Name = "kCrcMismatch"},
    {.Code = kNoProgress, .Name = "kNoProgress"},
    {.Code = kSignatureMismatch, .Name = "kSignatureMismatch"},
    {.Code = kForbiddenVersionPair, .Name = "kForbiddenVersionPair"},
    {.Code = kDownloadTooSmall, .Name = "kDownloadTooSmall"},
    {.Code = kDownloadFailed, .Name = "kDownloadFailed"},
};

// The exit status a run ending with code has (the low eight bits).
constexpr int ExitStatusOf(int code) { return code & 0xFF; }
