#include "common/run_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/runner.h"
#include "common/scoped_lock.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr char kStatFormat[] = "Stat:%u,DownladRate:%u";

struct StatRecord {
    uint32_t status;
    uint32_t rate;
};

StatRecord TakeStatRecord(UpdateRun& run) {
    const RunLock lock(run);
    return StatRecord{.status = run.Download.Status, .rate = run.Download.Rate};
}

bool DownloadRunning(UpdateRun& run) {
    const RunLock lock(run);
    return !run.Download.Url.Empty();
}

// The status the download left in the status file: 4 when the file is
// missing, 5 when it cannot be opened.
StatRecord ReadStatFile() {
    StatRecord r{};
    if (access(kDownloadStatPath, F_OK) != 0) {
        r.status = kDlFailed;
        return r;
    }
    UniqueFile f(fopen(kDownloadStatPath, "r"));
    if (!f) {
        UPDATE_LogPrint("failed to open");
        r.status = kDlUnreadable;
        return r;
    }
    // Fields that are not found stay 0.
    (void)!fscanf(f.get(), kStatFormat, &r.status, &r.rate);
    // An outside writer may leave any number here; a rate above 100 would
    // make the mean look like a finished run.
    if (r.rate > 100) {
        r.rate = 100;
    }
    return r;
}

void PublishRate(uint32_t percent) {
    char text[16];
    int len = snprintf(text, sizeof text, "%u", percent);
    // A failed run is published here when memory is gone too: without room
    // for the moved name the device's own name is written.
    std::string moved;
    try {
        moved = CurrentSystem().Path(kUpdateRatePath);
    } catch (const std::bad_alloc&) {
        moved.clear();
    }
    const char* path = moved.empty() ? kUpdateRatePath : moved.c_str();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        UPDATE_LogOnly("failed to open %s fd %d \n", kUpdateRatePath, fd);
        return;
    }
    UniqueFd guard(fd);
    (void)WriteFull(fd, text, static_cast<size_t>(len));
}

}  // namespace

int InitDownloadStat(UpdateRun& run) {
    {
        const RunLock lock(run);
        DownloadState& d = run.Download;
        d.Total = 0;
        d.Received = 0;
        d.Rate = 0;
        d.Status = kDlSetUp;
        d.Url.Clear();
        d.LocalPath.Clear();
    }

    char record[64];
    int len = snprintf(record, sizeof record, kStatFormat, kDlSetUp, 0u);
    int fd = open(kDownloadStatPath, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0777);
    if (fd < 0) {
        UPDATE_LogPrint("failed to open");
        return kOpenFailed;
    }
    UniqueFd guard(fd);
    if (WriteFull(fd, record, static_cast<size_t>(len)) != 0) {
        UPDATE_LogPrint("failed to write");
        return kWriteFailed;
    }
    return 0;
}

void WriteDownloadStat(UpdateRun& run) {
    StatRecord r = TakeStatRecord(run);
    char record[1000];
    int len = snprintf(record, sizeof record, kStatFormat, r.status, r.rate);
    int fd = open(kDownloadStatPath, O_WRONLY | O_CREAT | O_SYNC, 0777);
    if (fd < 0) {
        UPDATE_LogPrint("failed to open");
        return;
    }
    {
        UniqueFd guard(fd);
        // Truncate only once the lock is held, so that a cooperating reader
        // never sees an empty or half-written record.
        const FileLock lock(fd);
        if (lock.locked()) {
            bool ok = ftruncate(fd, 0) == 0 && WriteFull(fd, record, static_cast<size_t>(len)) == 0;
            if (!ok) {
                UPDATE_LogPrint("failed to write");
                return;
            }
        }
    }
    ReportProgress(run, 0);
}

uint32_t DownloadRate(double total, double received) {
    if (!(total > 0) || !(received > 0)) {
        return 0;
    }
    double rate = received * 100 / total;
    return rate >= 100 ? 100 : static_cast<uint32_t>(rate);
}

int OnHttpProgress(void* userData, double total, double received, double /*uploadTotal*/,
                   double /*uploaded*/) {
    UpdateRun& run = *static_cast<UpdateRun*>(userData);
    {
        const RunLock lock(run);
        DownloadState& d = run.Download;
        d.Total = total;
        d.Received = received;
        d.Status = kDlFlowing;
        d.Rate = DownloadRate(total, received);
    }
    WriteDownloadStat(run);
    return 0;
}

void ReportProgress(UpdateRun& run, uint32_t percent) {
    uint32_t p = percent;
    if (p <= 100 && DownloadRunning(run)) {
        StatRecord r = ReadStatFile();
        if (r.status > kDlSetUp) {
            UPDATE_LogPrint("Download failed err is[%u]\n", r.status);
            (void)RunShellCommand("rm -rf /tmp/Program.bin /tmp/download_stat.log");
            p = kProgressFailed;
        } else {
            p = (p + r.rate) / 2;
        }
    }
    PublishRate(p);
    WithRunStatus(run, [&](RunStatus& s) {
        if (p == kProgressFailed) {
            s.error = kFailed;
        } else {
            s.progress = static_cast<int32_t>(p);
            s.done = 0;
        }
    });
}

void ReportFailedRun(UpdateRun& run, int32_t code) {
    PublishRate(kProgressFailed);
    WithRunStatus(run, [&](RunStatus& s) {
        if (code != 0) {
            s.error = code;
        } else {
            s.error = kFailed;
            s.progress = 0;
            s.done = 0;
        }
    });
}
