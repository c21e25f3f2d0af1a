#include "acquire/http_download.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// The progress callback with double figures and the double size and length
// queries are what the download uses; the library marks them as superseded.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "acquire/curl_handle.h"
#include "acquire/curl_library.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/run_status.h"
#include "common/runner.h"
#include "common/scoped_lock.h"
#include "common/system.h"
#include "common/unique_file.h"
#include "package/package.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// A complete answer shorter than this is an error page, not a package.
constexpr long kMinPackageLength = 10240;
constexpr long kLowSpeedLimit = 1;  // bytes per second
constexpr long kLowSpeedTime = 30;  // seconds
constexpr long kMaxRedirects = 3;
// The file system the package is downloaded into.
constexpr char kTmpDir[] = "/tmp";

void SetStatus(UpdateRun& run, uint32_t status) {
    const RunLock lock(run);
    run.Download.Status = status;
}

int FailureEnding(int code) {
    UPDATE_LogPrint("download version failed.\n");
    UPDATE_LogPrint("Get remote bin file failed.\n");
    return code;
}

// The room in /tmp when it cannot be told.
constexpr int64_t kRoomUnknown = -1;

// Why an attempt's body was refused before it reached the file.
enum class Refusal { None, WrongRange, NoRoom, PastLength };

// What the write and header callbacks share with the attempt loop: the
// package file, how much of it there is and may be, and what the headers of
// the current answer said.
struct Transfer {
    // The run whose download figures the progress callback publishes.
    UpdateRun* run = nullptr;
    const CurlLibrary* curl = nullptr;
    CURL* handle = nullptr;
    FILE* file = nullptr;
    // Bytes in the file.
    int64_t written = 0;
    // The most the file may hold: what /tmp could give at the start, less a
    // reserve; kRoomUnknown when unknown.
    int64_t room = kRoomUnknown;
    // The whole length the server announced for the file; -1 until known.
    int64_t announced = -1;
    // Where the answer of the current attempt must start.
    int64_t resumeFrom = 0;
    // Set once the first chunk of the current answer has been looked at.
    bool answerChecked = false;
    // The Content-Range of the current answer: start and whole length, -1
    // where absent or not understood.
    bool rangeSeen = false;
    int64_t rangeStart = -1;
    int64_t rangeTotal = -1;
    Refusal refused = Refusal::None;
};

// The device's /tmp is RAM: the rest of the run, and everything else on the
// device, still needs a little of it, if only for the status files that
// report how the download ended.
constexpr int64_t kTmpReserve = 64 * 1024;

// Empties the package file so that the next attempt writes from byte 0.
bool StartOver(Transfer& t) {
    FILE* file = t.file;
    if (fflush(file) != 0 || ftruncate(fileno(file), 0) != 0 || fseek(file, 0, SEEK_SET) != 0) {
        return false;
    }
    t.written = 0;
    t.announced = -1;
    return true;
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

// A decimal number of at most 18 digits at p; -1 when there is none. p is
// left after it.
int64_t ParseOffset(const char*& p, const char* end) {
    int64_t v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 18) {
        v = v * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    return digits > 0 ? v : -1;
}

// "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST and
// TOTAL into t, -1 for what is not there.
void ParseContentRange(const char* p, const char* end, Transfer& t) {
    t.rangeSeen = true;
    t.rangeStart = -1;
    t.rangeTotal = -1;
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    if (end - p < 6 || strncasecmp(p, "bytes ", 6) != 0) {
        return;
    }
    p += 6;
    while (p < end && *p == ' ') {
        ++p;
    }
    const int64_t first = ParseOffset(p, end);
    if (first < 0 || p == end || *p != '-') {
        return;
    }
    ++p;
    const int64_t last = ParseOffset(p, end);
    if (last < first || p == end || *p != '/') {
        return;
    }
    ++p;
    t.rangeStart = first;
    t.rangeTotal = ParseOffset(p, end);
}

size_t OnHttpHeader(char* data, size_t itemSize, size_t itemCount, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    const size_t n = itemSize * itemCount;
    const char* end = data + n;
    constexpr char kRange[] = "Content-Range:";
    constexpr size_t kRangeLen = sizeof kRange - 1;
    // A status line starts the headers of another answer (after a redirect).
    if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        t.rangeSeen = false;
        t.rangeStart = -1;
        t.rangeTotal = -1;
    } else if (n >= kRangeLen && strncasecmp(data, kRange, kRangeLen) == 0) {
        ParseContentRange(data + kRangeLen, end, t);
    }
    return n;
}

// Looks at the answer before its first byte is kept: a partial answer must
// continue the file where it stopped, and a file that announces more than
// /tmp can take is refused at once.
Refusal CheckAnswer(Transfer& t) {
    long code = 0;
    t.curl->EasyGetinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) {
        if (!t.rangeSeen || t.rangeStart != t.resumeFrom) {
            return Refusal::WrongRange;
        }
        if (t.rangeTotal >= 0) {
            t.announced = t.rangeTotal;
        }
    } else if (code >= 200 && code < 300 && t.resumeFrom == 0) {
        curl_off_t length = -1;
        t.curl->EasyGetinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
            t.announced = static_cast<int64_t>(length);
        }
    }
    if (t.room >= 0 && t.announced > t.room) {
        return Refusal::NoRoom;
    }
    return Refusal::None;
}

size_t OnHttpBody(char* data, size_t itemSize, size_t itemCount, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    if (!t.answerChecked) {
        t.answerChecked = true;
        t.refused = CheckAnswer(t);
    }
    const auto n = static_cast<int64_t>(itemSize * itemCount);
    if (t.refused == Refusal::None && t.room >= 0 && t.written + n > t.room) {
        t.refused = Refusal::NoRoom;
    }
    if (t.refused == Refusal::None && t.announced >= 0 && t.written + n > t.announced) {
        t.refused = Refusal::PastLength;
    }
    // A short count ends the attempt with a write error.
    if (t.refused != Refusal::None) {
        return 0;
    }
    const size_t kept = OnHttpData(data, itemSize, itemCount, t.file);
    t.written += static_cast<int64_t>(kept * itemSize);
    return kept;
}

void SetOptions(const CurlLibrary& c, CURL* h, const char* url, Transfer& t) {
    c.EasySetopt(h, CURLOPT_URL, url);
    c.EasySetopt(h, CURLOPT_WRITEFUNCTION, OnHttpBody);
    c.EasySetopt(h, CURLOPT_WRITEDATA, &t);
    // The Content-Range of a resumed answer is checked before its body is
    // appended.
    c.EasySetopt(h, CURLOPT_HEADERFUNCTION, OnHttpHeader);
    c.EasySetopt(h, CURLOPT_HEADERDATA, &t);
    c.EasySetopt(h, CURLOPT_NOSIGNAL, 1L);
    c.EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    c.EasySetopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    c.EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    c.EasySetopt(h, CURLOPT_PROGRESSFUNCTION, OnHttpProgress);
    c.EasySetopt(h, CURLOPT_PROGRESSDATA, t.run);
    c.EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.EasySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
}

enum class Outcome { Complete, TooSmall, Failed };

// Why a download failed, for its last message.
enum class Failure { Perform, HttpStatus, WrongRange, NoRoom, PastLength };

struct AttemptLoopResult {
    Outcome outcome;
    CURLcode perform;
    Failure failure = Failure::Perform;
    long httpCode = 0;
};

AttemptLoopResult Failed(CURLcode res, Failure why, long code = 0) {
    return {Outcome::Failed, res, why, code};
}

AttemptLoopResult RunAttempts(const CurlLibrary& c, CURL* h, Transfer& t) {
    // The server gets one chance to send the file again from byte 0, so that
    // one that also stalls cannot keep the download going for ever.
    bool startedOver = false;
    for (;;) {
        t.resumeFrom = t.written;
        t.answerChecked = false;
        t.rangeSeen = false;
        t.refused = Refusal::None;
        const int64_t before = t.written;
        CURLcode res = c.EasyPerform(h);
        long code = 0;
        c.EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (res != CURLE_OK || code != 200) {
            UPDATE_LogPrint("Http breakpoint transmission fails. err is %d/%d\n",
                            static_cast<int>(res), static_cast<int>(code));
        }
        double length = 0;
        c.EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);

        // A partial answer that does not continue the file (libcurl lets
        // some of them through) would be appended at the wrong place; a
        // server that ignores the range answers with the whole file, and
        // appending it would leave a concatenation. Either way the file
        // starts over.
        const bool wrongRange =
            t.refused == Refusal::WrongRange ||
            (code == 206 && (!t.rangeSeen || t.rangeStart != t.resumeFrom));
        if (wrongRange) {
            UPDATE_LogPrint("Resumed answer does not start at byte %lld.\n",
                            static_cast<long long>(t.resumeFrom));
        }
        const bool wholeAgain = res == CURLE_RANGE_ERROR && code == 200 && t.resumeFrom > 0;
        if (wrongRange || wholeAgain) {
            if (startedOver) {
                return Failed(res, wrongRange ? Failure::WrongRange : Failure::Perform);
            }
            startedOver = true;
            if (!StartOver(t)) {
                return Failed(res, Failure::Perform);
            }
            c.EasySetopt(h, CURLOPT_RESUME_FROM, 0L);
            continue;
        }
        if (t.refused == Refusal::NoRoom) {
            return Failed(res, Failure::NoRoom);
        }
        if (t.refused == Refusal::PastLength) {
            return Failed(res, Failure::PastLength);
        }

        // The file itself says where the next attempt starts.
        c.EasySetopt(h, CURLOPT_RESUME_FROM, static_cast<long>(static_cast<int32_t>(t.written)));

        if (res == CURLE_OPERATION_TIMEDOUT) {
            const auto got = static_cast<uint32_t>(t.written - before);
            if (got == 0 || got == static_cast<uint32_t>(Whole(length))) {
                return Failed(res, Failure::Perform);
            }
            continue;
        }
        if (res != CURLE_OK) {
            return Failed(res, Failure::Perform);
        }
        // Judged by the whole file: the last attempt may have brought only
        // its tail, and a chunked answer announces no length at all.
        if (t.written < kMinPackageLength) {
            return {Outcome::TooSmall, res};
        }
        // Whatever else the final answer is (an error page, a redirect
        // without a target), its body is not the firmware.
        if (code < 200 || code >= 300) {
            return Failed(res, Failure::HttpStatus, code);
        }
        return {Outcome::Complete, res};
    }
}

// How much of /tmp the package may take.
int64_t TmpRoom() {
    uint64_t free = 0;
    if (CurrentSystem().FreeSpace(kTmpDir, &free) != 0) {
        return kRoomUnknown;
    }
    const auto limit = static_cast<uint64_t>(INT64_MAX);
    const int64_t bytes = free > limit ? INT64_MAX : static_cast<int64_t>(free);
    return bytes > kTmpReserve ? bytes - kTmpReserve : 0;
}

void ReportFailure(const AttemptLoopResult& r, const Transfer& t) {
    switch (r.failure) {
    case Failure::Perform:
        UPDATE_LogPrint("Fail to call curl_easy_perform, err:%d", static_cast<int>(r.perform));
        break;
    case Failure::HttpStatus:
        UPDATE_LogPrint("Fail to download, HTTP status %ld\n", r.httpCode);
        break;
    case Failure::WrongRange:
        // Already reported when the answer came.
        break;
    case Failure::NoRoom:
        UPDATE_LogPrint("Download stopped: the package would not fit in /tmp.\n");
        break;
    case Failure::PastLength:
        UPDATE_LogPrint("Download stopped: more than the announced %lld bytes.\n",
                        static_cast<long long>(t.announced));
        break;
    }
}

}  // namespace

size_t OnHttpData(char* data, size_t itemSize, size_t itemCount, void* file) {
    auto* f = static_cast<FILE*>(file);
    size_t written = fwrite(data, itemSize, itemCount, f);
    fflush(f);
    CurrentSystem().SleepMicroseconds(1000);
    return written;
}

int HttpDownload(UpdateRun& run, const char* url) {
    // A relaunched updater finds the package that the relocation step
    // downloaded.
    if (access(kDownloadPackage, F_OK) == 0) {
        return 0;
    }
    int ret = InitDownloadStat(run);
    if (ret != 0) {
        UPDATE_LogPrint("failed to init download stat");
        return FailureEnding(ret);
    }
    char urlCopy[256];
    snprintf(urlCopy, sizeof urlCopy, "%s", url);
    {
        const RunLock lock(run);
        run.Download.Url.Assign(urlCopy);
        run.Download.LocalPath.Assign(kDownloadPackage);
    }

    UniqueFile file(fopen(kDownloadPackage, "w+"));
    if (!file) {
        UPDATE_LogPrint("Fail to open file\n");
        return FailureEnding(kFailed);
    }
    // Unbuffered from the start (a stream's buffering may only change before
    // its first use): every chunk reaches the file system before the next.
    setvbuf(file.get(), nullptr, _IONBF, 0);

    const CurlLibrary* c = Curl();
    UniqueCurl curl(c != nullptr ? c->EasyInit() : nullptr);
    if (!curl) {
        file.Reset();
        UPDATE_LogPrint("NULL pointer");
        return FailureEnding(kFailed);
    }
    Transfer t;
    t.run = &run;
    t.curl = c;
    t.handle = curl.get();
    t.file = file.get();
    t.room = TmpRoom();
    SetOptions(*c, curl.get(), urlCopy, t);

    AttemptLoopResult r = RunAttempts(*c, curl.get(), t);
    switch (r.outcome) {
    case Outcome::Complete:
        // A complete file is all of it, also where no length was announced
        // and the progress could not tell a percentage.
        {
            const RunLock lock(run);
            run.Download.Status = kDlFlowing;
            run.Download.Rate = 100;
        }
        WriteDownloadStat(run);
        curl.Reset();
        file.Reset();
        return 0;
    case Outcome::TooSmall:
        SetStatus(run, kDlTooSmall);
        WriteDownloadStat(run);
        UPDATE_LogPrint("File too small, maybe no file on website.");
        curl.Reset();
        file.Reset();
        return FailureEnding(kDownloadTooSmall);
    case Outcome::Failed:
        break;
    }
    curl.Reset();
    SetStatus(run, kDlFailed);
    file.Reset();
    WriteDownloadStat(run);
    (void)RunShellCommand("rm -rf /tmp/Program.bin /tmp/download_stat.log");
    ReportFailure(r, t);
    return FailureEnding(kDownloadFailed);
}
