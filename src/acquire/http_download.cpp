#include "acquire/http_download.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

// The progress callback with double figures and the double size and length
// queries are what the download uses; the library marks them as superseded.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "acquire/curl_handle.h"
#include "acquire/curl_library.h"
#include "acquire/download_stat.h"
#include "common/log.h"
#include "common/run_status.h"
#include "common/runner.h"
#include "common/scoped_lock.h"
#include "common/unique_file.h"
#include "package/package.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// A complete answer shorter than this is an error page, not a package.
constexpr long kMinPackageLength = 10240;
constexpr long kLowSpeedLimit = 1;  // bytes per second
constexpr long kLowSpeedTime = 30;  // seconds
constexpr long kMaxRedirects = 3;
constexpr char kProgressData[] = "download";

void SetStatus(uint32_t status) {
    MutexLock lock(RunMutex());
    Download().Status = status;
}

int FailureEnding(int code) {
    UPDATE_LogPrint("download version failed.\n");
    UPDATE_LogPrint("Get remote bin file failed.\n");
    return code;
}

void SetOptions(const CurlLibrary& c, CURL* h, const char* url, FILE* file) {
    c.EasySetopt(h, CURLOPT_URL, url);
    c.EasySetopt(h, CURLOPT_WRITEFUNCTION, OnHttpData);
    c.EasySetopt(h, CURLOPT_WRITEDATA, file);
    c.EasySetopt(h, CURLOPT_NOSIGNAL, 1L);
    c.EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    c.EasySetopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    c.EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    c.EasySetopt(h, CURLOPT_PROGRESSFUNCTION, OnHttpProgress);
    c.EasySetopt(h, CURLOPT_PROGRESSDATA, kProgressData);
    c.EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.EasySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
}

// Empties the package file so that the next attempt writes from byte 0.
bool StartOver(FILE* file) {
    return fflush(file) == 0 && ftruncate(fileno(file), 0) == 0 && fseek(file, 0, SEEK_SET) == 0;
}

// The whole part of a figure libcurl reports as a double (-1 for a length the
// server did not announce), kept in range so that narrowing it to 32 bits is
// defined whatever a server claims.
int64_t Whole(double v) {
    if (!(v > -9.0e18)) {
        return v < 0 ? INT64_C(-9000000000000000000) : 0;
    }
    return v < 9.0e18 ? static_cast<int64_t>(v) : INT64_C(9000000000000000000);
}

enum class Outcome { Complete, TooSmall, Failed };

struct AttemptLoopResult {
    Outcome outcome;
    CURLcode perform;
};

AttemptLoopResult RunAttempts(const CurlLibrary& c, CURL* h, FILE* file) {
    int32_t resumeFrom = 0;
    bool startedOver = false;
    for (;;) {
        CURLcode res = c.EasyPerform(h);
        long code = 0;
        c.EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (res != CURLE_OK || code != 200) {
            UPDATE_LogPrint("Http breakpoint transmission fails. err is %d/%d\n",
                            static_cast<int>(res), static_cast<int>(code));
        }
        double length = 0;
        double size = 0;
        c.EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);
        c.EasyGetinfo(h, CURLINFO_SIZE_DOWNLOAD, &size);

        // A server that ignores the range answers a resumed attempt with the
        // whole file (libcurl refuses it before any byte is written):
        // appending it would leave a concatenation, so the file starts over.
        // Once only, so that a server that also stalls cannot loop forever.
        if (res == CURLE_RANGE_ERROR && code == 200 && resumeFrom > 0 && !startedOver) {
            startedOver = true;
            if (!StartOver(file)) {
                return {Outcome::Failed, res};
            }
            resumeFrom = 0;
            c.EasySetopt(h, CURLOPT_RESUME_FROM, 0L);
            continue;
        }

        resumeFrom = static_cast<int32_t>(resumeFrom + Whole(size));
        c.EasySetopt(h, CURLOPT_RESUME_FROM, static_cast<long>(resumeFrom));

        if (res == CURLE_OPERATION_TIMEDOUT) {
            const auto got = static_cast<uint32_t>(Whole(size));
            if (got == 0 || got == static_cast<uint32_t>(Whole(length))) {
                return {Outcome::Failed, res};
            }
            continue;
        }
        if (res != CURLE_OK) {
            return {Outcome::Failed, res};
        }
        c.EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);
        if (static_cast<int32_t>(Whole(length)) < kMinPackageLength) {
            return {Outcome::TooSmall, res};
        }
        // An error answer long enough to pass for a package is still an
        // error: its page must not be taken for the firmware.
        if (code >= 400) {
            return {Outcome::Failed, res};
        }
        return {Outcome::Complete, res};
    }
}

}  // namespace

size_t OnHttpData(char* data, size_t itemSize, size_t itemCount, void* file) {
    auto* f = static_cast<FILE*>(file);
    size_t written = fwrite(data, itemSize, itemCount, f);
    fflush(f);
    usleep(1000);
    return written;
}

int HttpDownload(const char* url) {
    // A relaunched updater finds the package that the relocation step
    // downloaded.
    if (access(kDownloadPackage, F_OK) == 0) {
        return 0;
    }
    int ret = InitDownloadStat();
    if (ret != 0) {
        UPDATE_LogPrint("failed to init download stat");
        return FailureEnding(ret);
    }
    char urlCopy[256];
    snprintf(urlCopy, sizeof urlCopy, "%s", url);
    {
        MutexLock lock(RunMutex());
        Download().Url.Assign(urlCopy);
        Download().LocalPath.Assign(kDownloadPackage);
    }

    UniqueFile file(fopen(kDownloadPackage, "w+"));
    if (!file) {
        UPDATE_LogPrint("Fail to open file\n");
        return FailureEnding(-1);
    }
    // Unbuffered from the start (a stream's buffering may only change before
    // its first use): every chunk reaches the file system before the next.
    setvbuf(file.get(), nullptr, _IONBF, 0);

    const CurlLibrary* c = Curl();
    UniqueCurl curl(c != nullptr ? c->EasyInit() : nullptr);
    if (!curl) {
        file.Reset();
        UPDATE_LogPrint("NULL pointer");
        return FailureEnding(-1);
    }
    SetOptions(*c, curl.get(), urlCopy, file.get());

    AttemptLoopResult r = RunAttempts(*c, curl.get(), file.get());
    switch (r.outcome) {
    case Outcome::Complete:
        SetStatus(kDlFlowing);
        curl.Reset();
        file.Reset();
        return 0;
    case Outcome::TooSmall:
        SetStatus(kDlTooSmall);
        WriteDownloadStat();
        UPDATE_LogPrint("File too small, maybe no file on website.");
        curl.Reset();
        file.Reset();
        return FailureEnding(2);
    case Outcome::Failed:
        break;
    }
    curl.Reset();
    SetStatus(kDlFailed);
    file.Reset();
    WriteDownloadStat();
    (void)RunShellCommand("rm -rf /tmp/Program.bin /tmp/download_stat.log");
    UPDATE_LogPrint("Fail to call curl_easy_perform, err:%d", static_cast<int>(r.perform));
    return FailureEnding(4);
}
