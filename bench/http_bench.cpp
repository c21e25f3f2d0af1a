// Download throughput of the updater's HTTP transfer against the curl
// command-line tool, both fetching the same file from the same server over
// the loopback, in one run. Runs inside the device
// sandbox (the transfer writes /tmp/Program.bin and the status files).
//
//   http_bench URL CURL_PROGRAM [ROUNDS]
//
// Medians of ROUNDS (3) interleaved rounds, each running both.
// Prints both rates and the bound that the 1 ms pause after every chunk sets:
// at most one chunk of CURL_MAX_WRITE_SIZE bytes per millisecond.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "acquire/http_download.h"
#include "common/run_progress.h"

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

// One download by the updater's transfer; its time, or -1.
double Ours(const char* url, long long* bytes) {
    unlink("/tmp/Program.bin");
    UpdateRun run;
    const Clock::time_point t0 = Clock::now();
    const int ret = HttpDownload(run, url);
    const double s = Seconds(t0);
    *bytes = FileSize("/tmp/Program.bin");
    if (ret != 0 || *bytes <= 0) {
        fprintf(stderr, "http_bench: download failed (%d)\n", ret);
        return -1;
    }
    return s;
}

// One download by the curl tool; its time, or -1.
double Theirs(const char* curlProgram, const char* url, long long* bytes) {
    unlink("/tmp/curl.bin");
    const Clock::time_point t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(curlProgram, curlProgram, "-s", "-o", "/tmp/curl.bin", url,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = Seconds(t0);
    *bytes = FileSize("/tmp/curl.bin");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || *bytes <= 0) {
        fprintf(stderr, "http_bench: curl failed (status %d, %lld bytes)\n", status, *bytes);
        return -1;
    }
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintRow(const char* name, const std::vector<double>& t, long long bytes) {
    const double med = Median(t);
    printf("  %-18s median %7.2f s  (min %.2f, max %.2f)  %7.1f MiB/s\n", name, med,
           *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()),
           MiBps(bytes, med));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: http_bench URL CURL_PROGRAM [ROUNDS]\n");
        return 2;
    }
    const char* url = argv[1];
    const char* curlProgram = argv[2];
    const int rounds = argc == 4 ? atoi(argv[3]) : 3;
    if (rounds < 1) {
        fprintf(stderr, "http_bench: ROUNDS is at least 1\n");
        return 2;
    }
    // Interleaved: each round runs both, the first one alternating.
    std::vector<double> ours;
    std::vector<double> theirs;
    long long oursBytes = 0;
    long long theirBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool mine = (k + r) % 2 == 0;
            const double s = mine ? Ours(url, &oursBytes) : Theirs(curlProgram, url, &theirBytes);
            if (s < 0) {
                return 1;
            }
            (mine ? ours : theirs).push_back(s);
        }
    }
    if (theirBytes != oursBytes) {
        fprintf(stderr, "http_bench: curl fetched %lld bytes, the updater %lld\n", theirBytes,
                oursBytes);
        return 1;
    }
    double load[1] = {};
    const bool haveLoad = getloadavg(load, 1) == 1;
    const double bound = CURL_MAX_WRITE_SIZE / (1024.0 * 1024.0) * 1000.0;
    printf("\npackage %.1f MiB over the loopback, %d interleaved rounds, load average %.1f\n",
           static_cast<double>(oursBytes) / 1048576.0, rounds, haveLoad ? load[0] : -1.0);
    PrintRow("updater download", ours, oursBytes);
    PrintRow("curl tool", theirs, theirBytes);
    printf("  bound of the pause %7.2f s  %7.1f MiB/s (%d bytes per 1 ms)\n",
           static_cast<double>(oursBytes) / (bound * 1048576.0), bound, CURL_MAX_WRITE_SIZE);
    printf("  updater / curl     %7.3f (medians)\n", Median(theirs) / Median(ours));
    return 0;
}
