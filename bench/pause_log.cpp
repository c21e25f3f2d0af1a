// Preloaded into the updater's processes by bench/install-run.sh: logs every
// pause (sleep, usleep, nanosleep, clock_nanosleep) as one line "PID TID
// SECONDS" to the file $UPDATE_PAUSE_LOG, so the benchmark can tell the
// run's fixed pauses from its work.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Log(double start) {
    const char* path = getenv("UPDATE_PAUSE_LOG");
    if (path == nullptr) {
        return;
    }
    char line[96];
    const int n = snprintf(line, sizeof line, "%ld %ld %.6f\n", static_cast<long>(getpid()),
                           static_cast<long>(syscall(SYS_gettid)), Now() - start);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0) {
        (void)!write(fd, line, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
}

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

unsigned int sleep(unsigned int seconds) {
    static const auto real = Real<unsigned int (*)(unsigned int)>("sleep");
    const double start = Now();
    const unsigned int left = real(seconds);
    Log(start);
    return left;
}

int usleep(useconds_t usec) {
    static const auto real = Real<int (*)(useconds_t)>("usleep");
    const double start = Now();
    const int ret = real(usec);
    Log(start);
    return ret;
}

int nanosleep(const timespec* req, timespec* rem) {
    static const auto real = Real<int (*)(const timespec*, timespec*)>("nanosleep");
    const double start = Now();
    const int ret = real(req, rem);
    Log(start);
    return ret;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
    static const auto real =
        Real<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
    const double start = Now();
    const int ret = real(clock, flags, req, rem);
    Log(start);
    return ret;
}

}  // extern "C"
