// The worker of a package run and the record it leaves of a successful one.
#pragma once

#include "common/result.h"

// The worker routine: arg is the run's WorkerArg. Ends through
// ReportFailure (out of memory as kNoMemory), the check-only completion or
// progress 100.
void* UPDATE_LoadUpdate(void* arg);

// Entries kept before a new one is appended.
inline constexpr int kUpdateRecordKeep = 9;
// Appends "Previous Verion", "Upgraded Verion" and the date to the record
// of recent updates, dropping the oldest entries first so that at most 10
// remain. An open failure is printed, not logged.
void AppendUpdateRecord(const char* upgradedVersion);
