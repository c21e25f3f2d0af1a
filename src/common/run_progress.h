// Progress publishing of a run: its status, the figures of an HTTP download
// and the two status files that other processes on the device poll (the
// download status and the overall update rate).
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/run_status.h"

inline constexpr char kDownloadStatPath[] = "/tmp/download_stat.log";
inline constexpr char kUpdateRatePath[] = "/tmp/update_rate.log";

// Status codes of a download.
inline constexpr uint32_t kDlFlowing = 0;    // data flowing, or complete
inline constexpr uint32_t kDlSetUp = 1;      // set up, no data yet
inline constexpr uint32_t kDlTooSmall = 2;   // complete but too small
inline constexpr uint32_t kDlFailed = 4;     // transfer failed (or status file missing)
inline constexpr uint32_t kDlUnreadable = 5; // status file present but unreadable

// Progress value that marks a failed run in the update rate file.
inline constexpr uint32_t kProgressFailed = 101;

// Starts a download's status: zeroes the figures, status 1, and writes
// "Stat:1,DownladRate:0" to the status file. Returns 0, kOpenFailed or kWriteFailed.
[[nodiscard]] int InitDownloadStat(UpdateRun& run);

// Writes the current status and rate to the status file under an exclusive
// flock, then reports progress 0. A failed open or write skips the report.
void WriteDownloadStat(UpdateRun& run);

// Download percentage of received out of total, kept within 0..100; 0 while
// the server has announced no length.
uint32_t DownloadRate(double total, double received);

// libcurl progress callback, userData the UpdateRun: stores the figures,
// status 0 and the rate, and writes the status file. Always returns 0 (go on).
int OnHttpProgress(void* userData, double total, double received, double uploadTotal,
                   double uploaded);

// Publishes the run's progress: while an HTTP download runs (URL set) the
// published value is the mean of percent and the download rate, or 101 when
// the status file shows a failed download. Writes the update rate file and
// sets the run's status (101: error kFailed; else progress and done 0).
void ReportProgress(UpdateRun& run, uint32_t percent);

// The end of a failed run: publishes 101 in the update rate file, then in
// one step under the run mutex the code as the run's error (kFailed for 0, with
// progress and done cleared), so that a reader never sees the failure
// without its code.
void ReportFailedRun(UpdateRun& run, int32_t code);
