// Running from a safe copy of the executable, relaunching the updater that a
// package carries, and the delegated run for words this updater lacks.
#pragma once

#include <cstdint>

#include "cmdline/params.h"
#include "common/result.h"

struct UpdateRun;

inline constexpr char kWorkingCopyPath[] = "/tmp/memupdate";
inline constexpr char kPackageUpdaterPath[] = "/tmp/busybox";

using ArgText = FixedText<512>;

// Returns 0 when already running from /tmp/memupdate or /tmp/busybox; on
// success it replaces the process and does not return; otherwise kFailed or
// the copy command's exit status.
[[nodiscard]] int EnsureWorkingCopy(char* const argv[]);

// Runs "/tmp/busybox update -local DIR WORDS... -loop" through the shell.
// Returns 0 when the relaunched updater exited with 0, else its decoded status.
[[nodiscard]] int RelaunchUpdater(const char* dir, const char* argText);

// The delegated run: fetch the package and let its updater interpret the
// words this one does not know, publishing in run. Returns 0 or a failure code.
[[nodiscard]] int RunPackageUpdater(UpdateRun& run, const UpdateParams* params,
                                    const FreeWordsText* freeWords);

// Steps 3-9 of the delegated run: fetch the package, extract its updater to
// /tmp/busybox and relaunch it on the package directory with argText.
// Returns 0 or the first failure code.
[[nodiscard]] int RunDelegatedPackage(UpdateRun& run, const UpdateParams* params,
                                      const char* source, const char* local,
                                      const char* argText);

enum class OnlyExact { No, Yes };

// Appends the relaunch word of mask ("uImage ", ..., "all " for 0x0A3).
// Other masks append nothing with OnlyExact::Yes and "all " otherwise.
// Returns false when text is full.
bool AppendComponentWord(uint32_t mask, OnlyExact onlyExact, ArgText* text);
// Appends " -f" when forced, then " -r" or " -w".
bool AppendRunFlags(uint16_t forceFlag, uint16_t rebootFlag, ArgText* text);
// Component word, "-f ", "-w ", "-check " and the free words of a
// delegated run.
// Returns false when the text would exceed 511 characters.
[[nodiscard]] bool BuildDelegatedArgs(const UpdateParams* params, const FreeWordsText* freeWords,
                                      ArgText* text);
