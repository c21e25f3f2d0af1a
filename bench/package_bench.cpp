// Throughput of the package checks against reference programs, on one
// package file of 256 MiB (page cache warm):
//   CRC of the data area vs zlib's crc32, both streaming 256 KiB reads;
//   the package digest vs `sha256sum` on the same file.
// Optionally the peak memory of a check-only run (--peak-cmd).
//
//   package_bench [--dir DIR] [--mib N] [--rounds N] [--peak-cmd 'COMMAND {}']
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"

namespace {

constexpr double kCrcGoal = 0.8;     // at least 0.8x zlib crc32 speed
constexpr double kDigestGoal = 1.0;  // at least as fast as sha256sum

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A valid, unsigned package: one sub-image at index 4 filling the data area.
bool WritePackage(const std::string& path, size_t dataBytes) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        return false;
    }
    std::vector<unsigned char> fixed(kDataOffset, 0);
    if (WriteFull(fd.get(), fixed.data(), fixed.size()) != 0) {
        return false;
    }
    std::vector<unsigned char> buf(kCopyBufSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint32_t crc = kCrcInit;
    for (size_t done = 0; done < dataBytes;) {
        const size_t n = std::min(buf.size(), dataBytes - done);
        for (size_t i = 0; i + 8 <= n; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(buf.data() + i, &x, 8);
        }
        if (WriteFull(fd.get(), buf.data(), n) != 0) {
            return false;
        }
        crc = Crc32Mpeg2Update(crc, buf.data(), n);
        done += n;
    }
    const std::string head = "BENCH$$B0129$" + std::to_string(crc) + "$$";
    memcpy(fixed.data(), head.data(), head.size());
    memcpy(fixed.data() + kCompatOffset, "BENCH", 5);
    fixed[kCountOffset] = 5;
    UPDATE_FILE_INFO_S entry{};
    snprintf(entry.FileName, sizeof entry.FileName, "%s", "program.bin");
    entry.FileLength = static_cast<uint32_t>(dataBytes);
    entry.FileOffset = kDataOffset;
    unsigned char raw[kFileInfoSize];
    EncodeFileInfo(entry, raw);
    memcpy(fixed.data() + kTableOffset + 4 * kFileInfoSize, raw, sizeof raw);
    return pwrite(fd.get(), fixed.data(), fixed.size(), 0) == static_cast<ssize_t>(fixed.size());
}

void WarmCache(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> buf(kCopyBufSize);
    while (ReadFull(fd.get(), buf.data(), buf.size()) > 0) {
    }
}

double TimeOurCrc(const std::string& path, uint32_t* crc) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    auto t = Clock::now();
    if (UPDATE_CountCrc(fd.get(), crc) != 0) {
        return -1;
    }
    return Seconds(t);
}

double TimeZlibCrc(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> buf(kCopyBufSize);
    auto t = Clock::now();
    if (lseek(fd.get(), kDataOffset, SEEK_SET) < 0) {
        return -1;
    }
    uLong z = crc32(0L, Z_NULL, 0);
    for (ssize_t n; (n = read(fd.get(), buf.data(), buf.size())) > 0;) {
        z = crc32(z, buf.data(), static_cast<uInt>(n));
    }
    const double s = Seconds(t);
    // Keep the result alive.
    if (z == 1) {
        fputc(' ', stderr);
    }
    return s;
}

double TimeOurDigest(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    PackageDigest d;
    auto t = Clock::now();
    if (UPDATE_CountSha256(fd.get(), d, SigBlock::Blank) != 0) {
        return -1;
    }
    return Seconds(t);
}

// Runs argv and returns its wall time; peakKiB receives its maximum resident size.
double TimeProgram(const std::vector<std::string>& argv, long* peakKiB = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    if (peakKiB != nullptr) {
        *peakKiB = ru.ru_maxrss;
    }
    return Seconds(t);
}

template <typename F>
double Best(int rounds, F f) {
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        double s = f();
        if (s < 0) {
            return -1;
        }
        best = best < 0 || s < best ? s : best;
    }
    return best;
}

void Row(const char* what, double ours, double ref, const char* refName, double goal) {
    const double ratio = ref / ours;
    printf("%-7s ours %.3f s, %s %.3f s: speed ratio %.2f (goal >= %.2f) %s\n", what, ours,
           refName, ref, ratio, goal, ratio >= goal ? "MET" : "NOT MET");
}

// Peak memory of a check-only run: the command (with {} replaced by the
// package path) is run for a 1 MiB and the large package. A command that
// prints "peak-kib N" (bench/check-peak.sh measures the updater inside the
// device sandbox) gives that figure; otherwise the command's own peak counts.
long RunForPeak(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    long reported = -1;
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) {
        long v = 0;
        if (sscanf(line, "peak-kib %ld", &v) == 1) {
            reported = v;
        }
    }
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    if (reported >= 0) {
        return reported;
    }
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;
}

void PeakMemory(const std::string& cmdTemplate, const std::string& small,
                const std::string& large) {
    if (cmdTemplate.empty()) {
        printf("memory  skipped: give --peak-cmd 'COMMAND {}' for a check-only run ({} is the "
               "package)\n");
        return;
    }
    long peak[2] = {0, 0};
    const std::string pkgs[2] = {small, large};
    for (int i = 0; i < 2; ++i) {
        std::string cmd = cmdTemplate;
        for (size_t at; (at = cmd.find("{}")) != std::string::npos;) {
            cmd.replace(at, 2, pkgs[i]);
        }
        peak[i] = RunForPeak(cmd);
        if (peak[i] < 0) {
            printf("memory  FAILED: '%s' did not exit with 0\n", cmd.c_str());
            return;
        }
    }
    const long grow = peak[1] - peak[0];
    constexpr long kGoalKiB = 1024;
    printf("memory  peak RSS 1 MiB package %ld KiB, large package %ld KiB: %ld KiB apart "
           "(goal < %ld KiB) %s\n",
           peak[0], peak[1], grow, kGoalKiB, (grow < 0 ? -grow : grow) < kGoalKiB ? "MET" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-data";
    long mib = 256;
    int rounds = 5;
    std::string peakCmd;
    static const option kOptions[] = {
        {"dir", required_argument, nullptr, 'd'},   {"mib", required_argument, nullptr, 'm'},
        {"rounds", required_argument, nullptr, 'r'}, {"peak-cmd", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'd': dir = optarg; break;
            case 'm': mib = strtol(optarg, nullptr, 10); break;
            case 'r': rounds = static_cast<int>(strtol(optarg, nullptr, 10)); break;
            case 'p': peakCmd = optarg; break;
            default:
                fprintf(c == 'h' ? stdout : stderr,
                        "usage: package_bench [--dir DIR] [--mib N] [--rounds N] "
                        "[--peak-cmd 'COMMAND {}']\n");
                return c == 'h' ? 0 : 2;
        }
    }
    if (mib < 1 || mib > 2000 || rounds < 1) {
        fprintf(stderr, "package_bench: --mib 1..2000, --rounds at least 1\n");
        return 2;
    }
    std::filesystem::create_directories(dir);
    const std::string large = dir + "/Program.bin";
    const std::string small = dir + "/small/Program.bin";
    std::filesystem::create_directories(dir + "/small");
    const size_t largeBytes = static_cast<size_t>(mib) * 1024 * 1024 - kDataOffset;
    if (!WritePackage(large, largeBytes) || !WritePackage(small, 1024 * 1024 - kDataOffset)) {
        fprintf(stderr, "package_bench: cannot write the packages in %s\n", dir.c_str());
        return 1;
    }
    WarmCache(large);
    printf("package %s: %ld MiB, best of %d rounds, digest via %s\n", large.c_str(), mib, rounds,
           Sha256Backend());

    uint32_t crc = 0;
    const double ours = Best(rounds, [&] { return TimeOurCrc(large, &crc); });
    const double zlib = Best(rounds, [&] { return TimeZlibCrc(large); });
    if (ours < 0 || zlib < 0) {
        fprintf(stderr, "package_bench: CRC run failed\n");
        return 1;
    }
    Row("crc", ours, zlib, "zlib crc32", kCrcGoal);

    const double digest = Best(rounds, [&] { return TimeOurDigest(large); });
    const double sha = Best(rounds, [&] { return TimeProgram({"sha256sum", large}); });
    if (digest < 0 || sha < 0) {
        fprintf(stderr, "package_bench: digest run failed (is sha256sum on PATH?)\n");
        return 1;
    }
    Row("digest", digest, sha, "sha256sum", kDigestGoal);

    PeakMemory(peakCmd, small, large);
    return 0;
}
