// Download throughput of the updater's HTTP transfer against the curl
// command-line tool, both fetching the same file from the same server over
// the loopback, one after the other, in one run. Runs inside the device
// sandbox (the transfer writes /tmp/Program.bin and the status files).
//
//   http_bench URL CURL_PROGRAM
//
// Prints both rates and the bound that the 1 ms pause after every chunk sets:
// at most one chunk of CURL_MAX_WRITE_SIZE bytes per millisecond.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "acquire/download_stat.h"
#include "acquire/http_download.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

long long FileSize(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

double MiBps(long long bytes, double seconds) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: http_bench URL CURL_PROGRAM\n");
        return 2;
    }
    const char* url = argv[1];
    const char* curlProgram = argv[2];

    unlink("/tmp/Program.bin");
    Clock::time_point t0 = Clock::now();
    int ret = HttpDownload(url);
    double ours = Seconds(t0);
    long long oursBytes = FileSize("/tmp/Program.bin");
    if (ret != 0 || oursBytes <= 0) {
        fprintf(stderr, "http_bench: download failed (%d)\n", ret);
        return 1;
    }

    t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(curlProgram, curlProgram, "-s", "-o", "/tmp/curl.bin", url,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double theirs = Seconds(t0);
    long long theirBytes = FileSize("/tmp/curl.bin");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || theirBytes != oursBytes) {
        fprintf(stderr, "http_bench: curl failed (status %d, %lld bytes)\n", status, theirBytes);
        return 1;
    }

    const double bound = CURL_MAX_WRITE_SIZE / (1024.0 * 1024.0) * 1000.0;
    printf("\npackage %.1f MiB over the loopback\n", static_cast<double>(oursBytes) / 1048576.0);
    printf("  updater download   %7.2f s  %7.1f MiB/s\n", ours, MiBps(oursBytes, ours));
    printf("  curl tool          %7.2f s  %7.1f MiB/s\n", theirs, MiBps(theirBytes, theirs));
    printf("  bound of the pause %7.2f s  %7.1f MiB/s (%d bytes per 1 ms)\n",
           static_cast<double>(oursBytes) / (bound * 1048576.0), bound, CURL_MAX_WRITE_SIZE);
    printf("  updater / curl     %7.3f\n", MiBps(oursBytes, ours) / MiBps(theirBytes, theirs));
    return 0;
}
