#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/result.h"
#include "common/system.h"
#include "common/unique_file.h"

namespace {

// Shared by the main thread, the worker and a runner's child before exec.
// Process-wide: one update log per process, kept open past a given-up worker.
std::atomic<FILE*> g_log{nullptr};

__attribute__((format(printf, 3, 0))) void WriteLogLine(const char* module, int line,
                                                       const char* fmt, va_list ap) {
    FILE* log = g_log.load();
    if (log == nullptr) {
        return;
    }
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char date[12];
    char clock[12];
    FormatLogStamp(tm, date, clock);
    // The stream lock keeps a line of one thread from tearing another's.
    flockfile(log);
    fprintf(log, "%s %s[%s %d]", date, clock, module, line);
    vfprintf(log, fmt, ap);
    fflush(log);
    funlockfile(log);
}

}  // namespace

int OpenUpdateLog() {
    CloseUpdateLog();
    const std::string path = CurrentSystem().Path(kUpdateLogPath);
    UniqueFile f(fopen(path.c_str(), "a+"));
    if (!f) {
        UPDATE_Print("Open log file %s failed\n", path.c_str());
        return kFailed;
    }
    g_log.store(f.Release());
    return 0;
}

void CloseUpdateLog() {
    // Taken out of the shared slot first: no later line can reach a closed stream.
    UniqueFile closing(g_log.exchange(nullptr));
}

bool UpdateLogIsOpen() { return g_log.load() != nullptr; }

void FormatLogStamp(const struct tm& tm, char (&date)[12], char (&clock)[12]) {
    // Unsigned and bounded so the compiler can prove each field fits.
    auto u = [](int v, unsigned limit) { return static_cast<unsigned>(v) % limit; };
    snprintf(date, sizeof date, "%.4u-%.2u-%.2u", u(tm.tm_year + 1900, 10000),
             u(tm.tm_mon + 1, 100), u(tm.tm_mday, 100));
    snprintf(clock, sizeof clock, "%.2u:%.2u:%.2u", u(tm.tm_hour, 100), u(tm.tm_min, 100),
             u(tm.tm_sec, 100));
}

void UPDATE_LogPrintAt(const char* module, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    WriteLogLine(module, line, fmt, ap);
    vfprintf(stdout, fmt, copy);
    fflush(stdout);
    va_end(copy);
    va_end(ap);
}

void UPDATE_LogOnlyAt(const char* module, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    WriteLogLine(module, line, fmt, ap);
    va_end(ap);
}

void UPDATE_Print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    fflush(stdout);
    va_end(ap);
}
