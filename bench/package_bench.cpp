// Throughput of the package checks beside their peers, all measured in one
// run with the rounds interleaved (each round runs every contestant once, in
// an order that rotates), so that a busy machine slows all of them alike.
// Every figure is a median and a minimum over the rounds, and every verdict
// a ratio of medians measured in the same run:
//   CRC of the data area: the form the updater uses, each form the code has
//     (carry-less multiply fold, the four-lane braid, slicing-by-16,
//     slicing-by-8, the byte-wise table) and zlib's crc32, all streaming
//     256 KiB reads;
//   package digest: the updater's own, each SHA-256 path the code has here
//     (processor instructions, the portable one) and Mbed TLS's, `sha256sum` and
//     `openssl dgst -sha256` on the same file;
//   optionally the peak memory of check-only runs of signed packages from
//     1 MiB to 1 GiB with the public key present (--peak-cmd, --pkgtool).
//
//   package_bench [--dir DIR] [--mib N] [--rounds N] [--no-programs]
//                 [--peak-cmd 'COMMAND {} {key}'] [--pkgtool PATH]
//                 [--peak-sizes 1,16,256,1024] [--peak-runs N]
//                 [--sum-cmd 'PEER SHA256SUM COMMAND']
// --sum-cmd gives the peer sha256sum as a command, an emulated one when this
// program runs under an emulator (the host's would be no peer there).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Reproducible bytes that no compressor or predictor helps with.
void FillRandom(std::vector<unsigned char>& buf, size_t n, uint64_t* x) {
    // This is a xorshift generator whose state lives with the caller, so successive buffers
    // continue one sequence. The state must not start at zero, since zero only yields zero again.
    // Only whole groups of 8 bytes are written: with n = 20, bytes 0 to 15 are filled and the last
    // 4 keep what the buffer held.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        *x ^= *x << 13;
        *x ^= *x >> 7;
        *x ^= *x << 17;
        memcpy(buf.data() + i, x, 8);
    }
}

// A valid, unsigned package: one sub-image at index 4 filling the data area.
bool WritePackage(const std::string& path, size_t dataBytes) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        return false;
    }
    // The header goes out blank first to hold its place. It carries the CRC of the data behind it,
    // which is known only once the data has been generated, so it is filled in and written again
    // at the end.
    std::vector<unsigned char> fixed(kDataOffset, 0);
    if (WriteFull(fd.get(), fixed.data(), fixed.size()) != 0) {
        return false;
    }
    std::vector<unsigned char> buf(kCopyBufSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint32_t crc = kCrcInit;
    for (size_t done = 0; done < dataBytes;) {
        const size_t n = std::min(buf.size(), dataBytes - done);
        FillRandom(buf, n, &x);
        if (WriteFull(fd.get(), buf.data(), n) != 0) {
            return false;
        }
        // The register runs on from buffer to buffer, so the CRC of the whole data area is found
        // without holding that area in memory.
        crc = Crc32Mpeg2Update(crc, buf.data(), n);
        done += n;
    }
    const std::string head = "BENCH$$B0129$" + std::to_string(crc) + "$$";
    memcpy(fixed.data(), head.data(), head.size());
    memcpy(fixed.data() + kCompatOffset, "BENCH", 5);
    // The table is indexed by position, so an entry in slot 4 needs a count of 5. Slots 0 to 3
    // stay zeroed, with length 0.
    fixed[kCountOffset] = 5;
    UPDATE_FILE_INFO_S entry{};
    snprintf(entry.FileName, sizeof entry.FileName, "%s", "program.bin");
    // The cast loses nothing for the sizes main lets through: 1900 MiB is 1,992,294,400 bytes,
    // below the 4,294,967,296 that 32 bits can count.
    entry.FileLength = static_cast<uint32_t>(dataBytes);
    entry.FileOffset = kDataOffset;
    unsigned char raw[kFileInfoSize];
    EncodeFileInfo(entry, raw);
    memcpy(fixed.data() + kTableOffset + 4 * kFileInfoSize, raw, sizeof raw);
    // pwrite at offset 0 overwrites the blank header without regard to the file position, which
    // stands at the end of the data by now. A short write counts as failure.
    return pwrite(fd.get(), fixed.data(), fixed.size(), 0) == static_cast<ssize_t>(fixed.size());
}

// Reads the file once to its end and drops the bytes, so that the first contestant does not pay
// for the disk while the later ones read from memory.
void WarmCache(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> buf(kCopyBufSize);
    while (ReadFull(fd.get(), buf.data(), buf.size()) > 0) {
    }
}

// Keeps a result alive without printing it.
volatile uint32_t gSink;

// Streams the file from offset `from` through one 256 KiB buffer, as the
// updater does, handing each read to f.
template <typename F>
double TimeStream(const std::string& path, off_t from, F f) {
    // Opening the file and the first allocation of the buffer happen before the clock starts; the
    // seek, the reads and the work of f are timed. A negative result means failure, which
    // RunInterleaved looks for.
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    static std::vector<unsigned char> buf(kCopyBufSize);
    auto t = Clock::now();
    if (!fd.ok() || lseek(fd.get(), from, SEEK_SET) < 0) {
        return -1;
    }
    // A read may return less than a full buffer, so f gets the count actually read. Zero is the
    // end of the file, and an error voids the whole measurement rather than giving a time for part
    // of the file.
    for (ssize_t n; (n = read(fd.get(), buf.data(), buf.size())) != 0;) {
        if (n < 0) {
            return -1;
        }
        f(buf.data(), static_cast<size_t>(n));
    }
    return Seconds(t);
}

// Runs argv with its output thrown away and returns its wall time.
double TimeProgram(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which outlive the call. execvp wants them without
    // const and with a null pointer at the end.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The time includes fork, program start and exit, which the contestants inside this process do
    // not have. On a small file that share weighs more.
    auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        // Only standard output is redirected; what the program writes to standard error still
        // shows.
        dup2(devnull, 1);
        execvp(args[0], args.data());
        // Reached only when execvp failed. The status 127 makes the parent report a failure, and
        // _exit leaves alone the stdio buffers copied from the parent, which would otherwise be
        // printed twice.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return Seconds(t);
}

// command -v is answered by the shell itself, so the check goes through system. The name is put
// into the command unquoted and must be a plain word, as both callers pass.
bool OnPath(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The name is also the key by which Find and Ratio look a contestant up, so it must be unique
// within a section. run returns seconds, or a negative number on failure; RunInterleaved appends
// one entry to times per round.
struct Contestant {
    std::string name;
    std::function<double()> run;
    std::vector<double> times;
};

// Takes a copy, so sorting leaves the caller's times in the order of the rounds. The list must not
// be empty, which holds because main insists on at least one round. Times 3, 1, 2 give 2; times 1,
// 2, 3, 10 give (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Every round runs every contestant once; the starting contestant rotates so
// that none always runs first (cold) or right after the same neighbour.
bool RunInterleaved(std::vector<Contestant>& cs, int rounds) {
    const size_t n = cs.size();
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < n; ++i) {
            // With three contestants, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs
            // 2, 0, 1.
            Contestant& c = cs[(i + static_cast<size_t>(r)) % n];
            const double s = c.run();
            // One failure ends the section, so every contestant that reaches the tables has a full
            // set of rounds and the medians rest on equal counts.
            if (s < 0) {
                fprintf(stderr, "package_bench: %s failed\n", c.name.c_str());
                return false;
            }
            c.times.push_back(s);
        }
    }
    return true;
}

// The pointer leads into the vector and holds only while no contestant is added. Null means that
// the name was not entered in this run.
const Contestant* Find(const std::vector<Contestant>& cs, const std::string& name) {
    for (const Contestant& c : cs) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

void PrintTable(const char* what, const std::vector<Contestant>& cs, double mib) {
    for (const Contestant& c : cs) {
        const double med = Median(c.times);
        printf("%-6s %-32s median %7.3f s  (min %.3f, max %.3f)  %8.0f MiB/s\n", what,
               c.name.c_str(), med, Min(c.times), Max(c.times), mib / med);
    }
}

// Speed of `ours` relative to `peer` (above 1: ours is faster), from the
// medians and from the minimums; with a goal, the verdict on the medians.
void Ratio(const char* what, const std::vector<Contestant>& cs, const std::string& ours,
           const std::string& peer, double goal = 0) {
    const Contestant* a = Find(cs, ours);
    const Contestant* b = Find(cs, peer);
    // A contestant that this machine cannot run is simply not entered, so callers may name
    // optional peers without asking first; the line is then left out.
    if (a == nullptr || b == nullptr) {
        return;
    }
    // The peer's time stands on top because less time means more speed: ours at 0.10 s and the
    // peer at 0.25 s give 2.50x.
    const double med = Median(b->times) / Median(a->times);
    const double min = Min(b->times) / Min(a->times);
    printf("%-6s %s vs %s: %.2fx (minimums %.2fx)", what, ours.c_str(), peer.c_str(), med, min);
    // The default goal of 0 means a comparison for information only. A missed goal is printed but
    // does not change the program's exit status.
    if (goal > 0) {
        printf(" goal >= %.2f %s", goal, med >= goal ? "MET" : "NOT MET");
    }
    printf("\n");
}

bool CrcSection(const std::string& path, double mib, int rounds, double* oursMedian) {
    std::vector<Contestant> cs;
    const std::string ours = std::string("updater (") + Crc32Mpeg2Form() + ")";
    cs.push_back({ours, [&] {
                      UniqueFd fd(open(path.c_str(), O_RDONLY));
                      uint32_t crc = 0;
                      auto t = Clock::now();
                      if (UPDATE_CountCrc(fd.get(), &crc) != 0) {
                          return -1.0;
                      }
                      gSink = crc;
                      return Seconds(t);
                  }, {}});
    uint32_t probe = kCrcInit;
    if (Crc32Mpeg2Clmul(&probe, "", 0)) {
        cs.push_back({"clmul-fold", [&] {
                          uint32_t reg = kCrcInit;
                          double s = TimeStream(path, kDataOffset, [&](const void* p, size_t n) {
                              (void)Crc32Mpeg2Clmul(&reg, p, n);
                          });
                          gSink = reg;
                          return s;
                      }, {}});
    }
    using Form = uint32_t (*)(uint32_t, const void*, size_t);
    const std::pair<const char*, Form> tables[] = {
        {"slice-16", Crc32Mpeg2Slice16},
        {"braid-4", Crc32Mpeg2Braid},
        {"slice-8", Crc32Mpeg2Slice8},
        {"bytewise", Crc32Mpeg2Bytewise},
    };
    for (const auto& [name, form] : tables) {
        Form f = form;
        cs.push_back({name, [&path, f] {
                          uint32_t reg = kCrcInit;
                          double s = TimeStream(path, kDataOffset, [&](const void* p, size_t n) {
                              reg = f(reg, p, n);
                          });
                          gSink = reg;
                          return s;
                      }, {}});
    }
    cs.push_back({"zlib crc32", [&] {
                      uLong z = crc32(0L, Z_NULL, 0);
                      double s = TimeStream(path, kDataOffset, [&](const void* p, size_t n) {
                          z = crc32(z, static_cast<const Bytef*>(p), static_cast<uInt>(n));
                      });
                      gSink = static_cast<uint32_t>(z);
                      return s;
                  }, {}});
    if (!RunInterleaved(cs, rounds)) {
        return false;
    }
    PrintTable("crc", cs, mib);
    Ratio("crc", cs, ours, "zlib crc32", 1.0);
    for (const char* peer : {"braid-4", "slice-16", "slice-8", "bytewise"}) {
        Ratio("crc", cs, ours, peer);
    }
    Ratio("crc", cs, "braid-4", "slice-16");
    Ratio("crc", cs, "slice-16", "slice-8");
    *oursMedian = Median(cs[0].times);
    return true;
}

// Words split at blanks: a command prefix given on the command line.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = text.find(' ', at);
        words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

// sumCmd: the peer sha256sum as a command (an emulated one under the same
// emulator as this program), instead of the host's.
bool DigestSection(const std::string& path, double mib, int rounds, bool programs,
                   const std::string& sumCmd, double* oursMedian) {
    std::vector<Contestant> cs;
    const std::string ours = std::string("updater (") + Sha256Backend() + ")";
    cs.push_back({ours, [&] {
                      UniqueFd fd(open(path.c_str(), O_RDONLY));
                      PackageDigest d;
                      auto t = Clock::now();
                      if (UPDATE_CountSha256(fd.get(), d, SigBlock::Blank) != 0) {
                          return -1.0;
                      }
                      gSink = d[0];
                      return Seconds(t);
                  }, {}});
    uint8_t probe[kSha256Size];
    const bool accelerated = Sha256Accelerated("", 0, probe);
    const std::string fastName = std::string("path ") + Sha256Backend();
    if (accelerated) {
        cs.push_back({fastName, [&] {
                          uint8_t d[kSha256Size];
                          double s = TimeStream(path, 0, [&](const void* p, size_t n) {
                              (void)Sha256Accelerated(p, n, d);
                          });
                          gSink = d[0];
                          return s;
                      }, {}});
    }
    const std::string portableName = std::string("path ") + Sha256PortableForm();
    cs.push_back({portableName, [&] {
                      uint8_t d[kSha256Size];
                      double s = TimeStream(path, 0, [&](const void* p, size_t n) {
                          Sha256Portable(p, n, d);
                      });
                      gSink = d[0];
                      return s;
                  }, {}});
    // Where the portable computation has a vector schedule, the plain C one
    // beside it.
    const std::string plainName = "path plain C";
    const bool plainApart = std::string(Sha256PortableForm()) != "portable";
    if (plainApart) {
        cs.push_back({plainName, [&] {
                          uint8_t d[kSha256Size];
                          double s = TimeStream(path, 0, [&](const void* p, size_t n) {
                              Sha256PlainC(p, n, d);
                          });
                          gSink = d[0];
                          return s;
                      }, {}});
    }
    cs.push_back({"Mbed TLS", [&] {
                      uint8_t d[kSha256Size];
                      double s = TimeStream(path, 0, [&](const void* p, size_t n) {
                          Sha256Mbed(p, n, d);
                      });
                      gSink = d[0];
                      return s;
                  }, {}});
    const bool haveSum = !sumCmd.empty() || (programs && OnPath("sha256sum"));
    const bool haveSsl = programs && OnPath("openssl");
    std::vector<std::string> sumArgv = sumCmd.empty() ? Words("sha256sum") : Words(sumCmd);
    sumArgv.push_back(path);
    if (haveSum) {
        cs.push_back({"sha256sum", [&] { return TimeProgram(sumArgv); }, {}});
    }
    if (haveSsl) {
        cs.push_back({"openssl dgst -sha256",
                      [&] { return TimeProgram({"openssl", "dgst", "-sha256", path}); }, {}});
    }
    if (!RunInterleaved(cs, rounds)) {
        return false;
    }
    PrintTable("digest", cs, mib);
    if (accelerated) {
        Ratio("digest", cs, fastName, "openssl dgst -sha256", 1.0);
        Ratio("digest", cs, fastName, "sha256sum");
        Ratio("digest", cs, fastName, portableName);
    }
    Ratio("digest", cs, portableName, "sha256sum", 1.0);
    if (plainApart) {
        Ratio("digest", cs, plainName, "sha256sum");
        Ratio("digest", cs, portableName, plainName);
    }
    Ratio("digest", cs, portableName, "Mbed TLS");
    Ratio("digest", cs, portableName, "openssl dgst -sha256");
    if (!haveSum || !haveSsl) {
        printf("digest sha256sum/openssl not measured (%s)\n",
               programs ? "not on PATH" : "--no-programs: they would not be this machine's peers");
    }
    *oursMedian = Median(cs[0].times);
    return true;
}

std::string Substitute(std::string cmd, const std::string& key, const std::string& value) {
    // Each search begins again at the front, so every occurrence is replaced, but the value must
    // not contain the key or the loop would not end.
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) {
        cmd.replace(at, key.size(), value);
    }
    return cmd;
}

// Runs the peak command and returns the figure of its "peak-kib N" line;
// *privateKib gets that of its "private-kib N" line (-1 without one).
long RunForPeak(const std::string& cmd, long* privateKib) {
    *privateKib = -1;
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
        } else if (sscanf(line, "private-kib %ld", &v) == 1) {
            *privateKib = v;
        }
    }
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return reported;
}

// The redirection is appended at the end and covers standard output only, so the tool's error
// messages remain visible.
bool RunQuiet(const std::string& cmd) {
    const std::string quiet = cmd + " >/dev/null";
    return system(quiet.c_str()) == 0;
}

// A signed package of `mib` MiB made by the package tool from a random
// program image, so that the signature check runs in full on the device.
bool MakeSignedPackage(const std::string& pkgtool, const std::string& dir, const std::string& key,
                       long mib, std::string* package) {
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/program.img";
    *package = dir + "/Program.bin";
    {
        // The descriptor is closed at the end of this block, before the package tool opens the
        // image.
        UniqueFd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::vector<unsigned char> buf(kCopyBufSize);
        // The size goes into the seed, so packages of different sizes do not begin with the same
        // bytes, while a repeated run makes the same image again.
        uint64_t x = 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(mib);
        // The image is shortened by the length of the area in front of the data, so that the named
        // size stands for the package rather than the image.
        const size_t bytes = static_cast<size_t>(mib) * 1024 * 1024 - kDataOffset;
        for (size_t done = 0; done < bytes;) {
            const size_t n = std::min(buf.size(), bytes - done);
            FillRandom(buf, n, &x);
            if (!fd.ok() || WriteFull(fd.get(), buf.data(), n) != 0) {
                return false;
            }
            done += n;
        }
    }
    // An old package is removed first, so that the file measured later cannot be left over from an
    // earlier run.
    std::filesystem::remove(*package);
    // Single quotes keep spaces in the paths together; the paths themselves must not contain a
    // single quote.
    const bool ok = RunQuiet("'" + pkgtool + "' create --output '" + *package +
                             "' --inner BENCH --pub B0129 --compat BENCH --image 4='" + image +
                             "' --sign-key '" + key + "'");
    // The image goes whether or not the tool succeeded. Keeping it would nearly double the disk
    // space, over 1 GiB more for the default sizes.
    std::filesystem::remove(image);
    return ok;
}

bool PeakSection(const std::string& cmdTemplate, const std::string& pkgtool,
                 const std::string& dir, const std::vector<long>& sizes, int runs) {
    if (cmdTemplate.empty() || pkgtool.empty()) {
        printf("memory skipped: give --peak-cmd 'COMMAND {} {key}' and --pkgtool PATH\n");
        return true;
    }
    const std::string base = dir + "/peak";
    std::filesystem::create_directories(base);
    const std::string priv = base + "/signing.pem";
    const std::string pub = base + "/pub_key";
    if (!std::filesystem::exists(priv)) {
        std::filesystem::remove(pub);
        if (!RunQuiet("'" + pkgtool + "' keygen --private '" + priv + "' --public '" + pub +
                      "' --bits 2048")) {
            fprintf(stderr, "package_bench: keygen failed\n");
            return false;
        }
    }
    std::vector<std::string> packages(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (!MakeSignedPackage(pkgtool, base + "/" + std::to_string(sizes[i]), priv, sizes[i],
                               &packages[i])) {
            fprintf(stderr, "package_bench: cannot make the %ld MiB signed package\n", sizes[i]);
            return false;
        }
    }
    // Interleaved like the throughput rounds: size by size within a run.
    std::vector<std::vector<double>> peaks(sizes.size());
    std::vector<std::vector<double>> privates(sizes.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < sizes.size(); ++k) {
            const size_t i = (k + static_cast<size_t>(r)) % sizes.size();
            const std::string cmd =
                Substitute(Substitute(cmdTemplate, "{key}", pub), "{}", packages[i]);
            long privateKib = -1;
            const long kib = RunForPeak(cmd, &privateKib);
            if (kib < 0) {
                printf("memory FAILED: '%s' did not exit with 0 or gave no peak-kib line\n",
                       cmd.c_str());
                return false;
            }
            peaks[i].push_back(static_cast<double>(kib));
            if (privateKib >= 0) {
                privates[i].push_back(static_cast<double>(privateKib));
            }
        }
    }
    const double ref = Median(peaks[0]);
    double worst = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const double med = Median(peaks[i]);
        const double max = *std::max_element(peaks[i].begin(), peaks[i].end());
        printf("memory check-only, key present, %5ld MiB package: peak RSS median %.0f KiB "
               "(min %.0f, max %.0f over %d runs), median %+.0f KiB vs %ld MiB\n",
               sizes[i], med, Min(peaks[i]), max, runs, med - ref, sizes[0]);
        worst = std::max(worst, std::abs(med - ref));
    }
    constexpr double kGoalKiB = 1024;
    printf("memory medians at most %.0f KiB apart (goal < %.0f KiB) %s\n", worst, kGoalKiB,
           worst < kGoalKiB ? "MET" : "NOT MET");
    // What the device pays for the run alone: its private pages, without the
    // shared libraries' and the page cache's.
    if (privates[0].empty()) {
        return true;
    }
    const double privateRef = Median(privates[0]);
    double privateWorst = 0;
    for (size_t i = 0; i < sizes.size() && !privates[i].empty(); ++i) {
        const double med = Median(privates[i]);
        printf("memory check-only, key present, %5ld MiB package: private median %.0f KiB (min "
               "%.0f, max %.0f), median %+.0f KiB vs %ld MiB\n",
               sizes[i], med, Min(privates[i]), Max(privates[i]), med - privateRef, sizes[0]);
        privateWorst = std::max(privateWorst, std::abs(med - privateRef));
    }
    constexpr double kPrivateGoalKiB = 256;
    printf("memory private medians at most %.0f KiB apart (goal < %.0f KiB: flat) %s\n",
           privateWorst, kPrivateGoalKiB, privateWorst < kPrivateGoalKiB ? "MET" : "NOT MET");
    return true;
}

// Any bad entry rejects the whole list by returning it empty, which main refuses. "1,16" gives 1
// and 16; "1,x" fails because strtol consumes nothing at x, and "1;2" fails at the semicolon. A
// comma at the very end is accepted.
std::vector<long> ParseSizes(const char* text) {
    std::vector<long> v;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        long n = strtol(p, &end, 10);
        if (end == p || n < 1 || n > 1900) {
            return {};
        }
        v.push_back(n);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') {
            return {};
        }
    }
    return v;
}

void PrintMachine(bool atEnd) {
    utsname u{};
    uname(&u);
    double load[3] = {0, 0, 0};
    // A load of -1.0 in the output means that the system gave no figure.
    if (getloadavg(load, 3) < 0) {
        load[0] = -1;
    }
    printf("machine %s, %ld cores online, load average %.1f %.1f %.1f%s\n", u.machine,
           sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2],
           atEnd ? " (at end)" : " (at start)");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-data";
    long mib = 256;
    int rounds = 7;
    bool programs = true;
    std::string peakCmd;
    std::string pkgtool;
    std::string sumCmd;
    std::vector<long> peakSizes = {1, 16, 256, 1024};
    int peakRuns = 5;
    static const option kOptions[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"mib", required_argument, nullptr, 'm'},
        {"rounds", required_argument, nullptr, 'r'},
        {"no-programs", no_argument, nullptr, 'n'},
        {"peak-cmd", required_argument, nullptr, 'p'},
        {"pkgtool", required_argument, nullptr, 't'},
        {"peak-sizes", required_argument, nullptr, 's'},
        {"peak-runs", required_argument, nullptr, 'u'},
        {"sum-cmd", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'd': dir = optarg; break;
            case 'm': mib = strtol(optarg, nullptr, 10); break;
            case 'r': rounds = static_cast<int>(strtol(optarg, nullptr, 10)); break;
            case 'n': programs = false; break;
            case 'p': peakCmd = optarg; break;
            case 't': pkgtool = optarg; break;
            case 's': peakSizes = ParseSizes(optarg); break;
            case 'u': peakRuns = static_cast<int>(strtol(optarg, nullptr, 10)); break;
            case 'c': sumCmd = optarg; break;
            default:
                fprintf(c == 'h' ? stdout : stderr,
                        "usage: package_bench [--dir DIR] [--mib N] [--rounds N] [--no-programs]\n"
                        "                     [--peak-cmd 'COMMAND {} {key}'] [--pkgtool PATH]\n"
                        "                     [--peak-sizes 1,16,256,1024] [--peak-runs N]\n"
                        "                     [--sum-cmd 'PEER SHA256SUM COMMAND']\n");
                return c == 'h' ? 0 : 2;
        }
    }
    if (mib < 1 || mib > 1900 || rounds < 1 || peakRuns < 1 || peakSizes.empty()) {
        fprintf(stderr,
                "package_bench: --mib 1..1900, --rounds and --peak-runs at least 1, "
                "--peak-sizes a list of MiB (1..1900)\n");
        return 2;
    }
    std::filesystem::create_directories(dir);
    const std::string large = dir + "/Program.bin";
    const size_t largeBytes = static_cast<size_t>(mib) * 1024 * 1024 - kDataOffset;
    if (!WritePackage(large, largeBytes)) {
        fprintf(stderr, "package_bench: cannot write the package in %s\n", dir.c_str());
        return 1;
    }
    WarmCache(large);
    PrintMachine(false);
    printf("package %s: %ld MiB, page cache warm, %d interleaved rounds; CRC form %s, "
           "digest path %s\n",
           large.c_str(), mib, rounds, Crc32Mpeg2Form(), Sha256Backend());
    const double m = static_cast<double>(mib);
    double crc = 0;
    if (!CrcSection(large, m, rounds, &crc)) {
        return 1;
    }
    double digest = 0;
    if (!DigestSection(large, m, rounds, programs, sumCmd, &digest)) {
        return 1;
    }
    // What a signed check costs on top of the CRC alone.
    printf("check  digest (%s) takes %.2fx the time of the CRC (%s)\n", Sha256Backend(),
           digest / crc, Crc32Mpeg2Form());
    if (!PeakSection(peakCmd, pkgtool, dir, peakSizes, peakRuns)) {
        return 1;
    }
    PrintMachine(true);
    return 0;
}
