// Cost of the decryption, in one run inside the device sandbox (the stage
// writes /var/tmp/update_keyfac and runs /tmp/busybox):
//   our AES-256 block decryption (Aes256Init + Aes256DecryptBlock, a new key
//   per block as the tool has) against Mbed TLS's setkey_dec + ECB;
//   the decryption stage on a package with a 64 MiB program image (four
//   parts at once) against one aes_decrypt process over the whole image;
//   that one process against the AES work alone of its groups;
//   the start of one tool process, through the shell, against /bin/true's.
// The peer of the block is Mbed TLS's software tables, the path it takes on
// the device (its 32-bit Arm code has no AES instructions). Where this
// processor has AES instructions the benchmark answers Mbed TLS's question
// whether to use them, so that both of its paths are timed natively, the
// instructions as a reference.
// With --blocks-only it runs the first comparison alone, outside the sandbox:
// bench/run.sh runs it so on emulated CPUs too (the armhf build; x86 without
// the AES instructions).
//
//   decrypt_bench --tool UPDATER [--mib N] [--rounds N] [--blocks N]
//   decrypt_bench --blocks-only [--rounds N] [--blocks N]
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <mbedtls/aes.h>
#if defined(__x86_64__) || defined(__i386__)
#include <mbedtls/aesni.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/runner.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "crypto/aes256.h"
#include "crypto/decrypt_stage.h"
#include "crypto/format.h"
#include "flash/layout.h"

namespace {

constexpr double kBlockGoal = 1.0;  // each path at least as fast as Mbed TLS on the same path
constexpr double kStageGoal = 3.5;  // the stage at least 3.5x faster than one process
constexpr double kCeilingGoal = 0.95;  // the stage's gain at least 0.95 of four threads
constexpr double kToolGoal = 2.0;   // the tool's I/O at most as costly as its AES work

constexpr char kPackage[] = "/tmp/Program.bin";
constexpr char kSingleKeyFile[] = "/tmp/bench.keyfac";
constexpr uint32_t kSmallImage = 65536;

using Clock = std::chrono::steady_clock;

#if defined(__x86_64__) || defined(__i386__)
// Whether Mbed TLS is told that this processor lacks the AES instructions.
bool gPeerTables = false;

// The library's own answer: what this processor has.
int LibraryAesniSupport(unsigned int what) {
    using Fn = int (*)(unsigned int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mbedtls_aesni_has_support"));
    return real != nullptr ? real(what) : 0;
}

bool HasAesInstructions() { return LibraryAesniSupport(MBEDTLS_AESNI_AES) != 0; }
#else
bool HasAesInstructions() { return false; }
#endif

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Keys that differ per block, as the tool's do, without the key schedule's
// own cost: a ring of keys that stays in the cache.
struct KeyRing {
    static constexpr size_t kCount = 4096;
    std::vector<uint8_t> keys = std::vector<uint8_t>(kCount * kAes256KeySize);
    KeyRing() {
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (uint8_t& b : keys) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
    }
    const uint8_t (&Key(size_t i) const)[kAes256KeySize] {
        return *reinterpret_cast<const uint8_t(*)[kAes256KeySize]>(
            keys.data() + (i % kCount) * kAes256KeySize);
    }
};

double OursPerBlock(const Aes256Path& path, const KeyRing& ring, size_t blocks) {
    uint8_t block[kAesBlockSize] = {1, 2, 3};
    AesContext ctx;
    const auto start = Clock::now();
    for (size_t i = 0; i < blocks; ++i) {
        path.Init(&ctx, ring.Key(i));
        path.DecryptBlock(&ctx, block);
    }
    const double s = Seconds(start);
    Aes256Clear(&ctx);
    // Keeps the result alive.
    if (block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 0) {
        printf(" ");
    }
    return s / static_cast<double>(blocks);
}

double PeerPerBlock(const KeyRing& ring, size_t blocks) {
    unsigned char block[kAesBlockSize] = {1, 2, 3};
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    const auto start = Clock::now();
    for (size_t i = 0; i < blocks; ++i) {
        if (mbedtls_aes_setkey_dec(&ctx, ring.Key(i), 256) != 0 ||
            mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, block, block) != 0) {
            return -1;
        }
    }
    const double s = Seconds(start);
    mbedtls_aes_free(&ctx);
    if (block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 0) {
        printf(" ");
    }
    return s / static_cast<double>(blocks);
}

// The AES work of the tool over `groups` groups, without any I/O: key
// advance, key set-up and one block each.
double AesWorkAlone(uint32_t groups) {
    WorkingKey key = {7};
    AesContext ctx;
    uint8_t block[kAesBlockSize] = {};
    const auto start = Clock::now();
    for (uint32_t g = 0; g < groups; ++g) {
        AdvanceWorkingKey(key);
        Aes256Init(&ctx, key);
        Aes256DecryptBlock(&ctx, block);
    }
    const double s = Seconds(start);
    Aes256Clear(&ctx);
    if (block[0] == 1 && block[1] == 1) {
        printf(" ");
    }
    return s;
}

// A package whose boot loader (0) and kernel (3) are small and whose program
// (4) has mib MiB; the bytes are arbitrary, decryption costs the same.
bool WritePackage(uint32_t programBytes, std::vector<SubImageRegion>* table,
                  std::vector<std::string>* names) {
    UniqueFd fd(open(kPackage, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        return false;
    }
    const uint32_t lengths[5] = {kSmallImage, 0, 0, kSmallImage, programBytes};
    std::vector<unsigned char> buf(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(buf.data() + i, &x, 8);
    }
    uint32_t offset = 4096;
    if (pwrite(fd.get(), buf.data(), offset, 0) != static_cast<ssize_t>(offset)) {
        return false;
    }
    names->assign(5, std::string(kRecordNameSize, '\0'));
    for (int i = 0; i < 5; ++i) {
        snprintf(names->at(i).data(), kRecordNameSize, "image%d.bin", i);
        table->push_back({names->at(i).data(), lengths[i], offset});
        for (uint32_t done = 0; done < lengths[i];) {
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), lengths[i] - done);
            if (WriteFull(fd.get(), buf.data(), n) != 0) {
                return false;
            }
            done += n;
        }
        offset += lengths[i];
    }
    return true;
}

// Standard output goes nowhere while the jobs run: the stage and the tools
// print a line each.
class Quiet {
public:
    Quiet() : saved_(dup(STDOUT_FILENO)) {
        fflush(stdout);
        UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dup2(null.get(), STDOUT_FILENO);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(saved_.get(), STDOUT_FILENO);
    }

private:
    UniqueFd saved_;
};

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

// Other work on the machine takes cores from the parallel parts.
std::string LoadAverage() {
    double load[1] = {};
    if (getloadavg(load, 1) != 1) {
        return "unknown";
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f", load[0]);
    return text;
}

// Sends Mbed TLS down its table path (true) or lets it choose.
void PeerOnTables(bool tables) {
#if defined(__x86_64__) || defined(__i386__)
    gPeerTables = tables;
#else
    (void)tables;
#endif
}

// One block under one key by each of our paths here and by each of Mbed
// TLS's: the benchmark times nothing that does not decrypt alike.
bool PathsAgree(const KeyRing& ring) {
    uint8_t ref[kAesBlockSize] = {9, 8, 7};
    {
        mbedtls_aes_context m;
        mbedtls_aes_init(&m);
        PeerOnTables(true);
        const bool ok = mbedtls_aes_setkey_dec(&m, ring.Key(1), 256) == 0 &&
                        mbedtls_aes_crypt_ecb(&m, MBEDTLS_AES_DECRYPT, ref, ref) == 0;
        mbedtls_aes_free(&m);
        if (!ok) {
            return false;
        }
    }
    PeerOnTables(false);
    unsigned char peer[kAesBlockSize] = {9, 8, 7};
    mbedtls_aes_context m;
    mbedtls_aes_init(&m);
    bool ok = mbedtls_aes_setkey_dec(&m, ring.Key(1), 256) == 0 &&
              mbedtls_aes_crypt_ecb(&m, MBEDTLS_AES_DECRYPT, peer, peer) == 0 &&
              memcmp(peer, ref, sizeof ref) == 0;
    mbedtls_aes_free(&m);
    for (const Aes256Path& path : Aes256Paths()) {
        if (!path.Available()) {
            continue;
        }
        uint8_t ours[kAesBlockSize] = {9, 8, 7};
        AesContext ctx;
        path.Init(&ctx, ring.Key(1));
        path.DecryptBlock(&ctx, ours);
        Aes256Clear(&ctx);
        ok = ok && memcmp(ours, ref, sizeof ref) == 0;
    }
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timed {
    std::string name;
    std::function<double()> run;
    std::vector<double> times;
    double Med() const { return Median(times); }
    double Min() const { return *std::min_element(times.begin(), times.end()); }
    double Max() const { return *std::max_element(times.begin(), times.end()); }
};

// Every round runs every contestant once, starting one further each round,
// so that a busy machine slows all of them alike. False when one failed.
bool RunInterleaved(std::vector<Timed>& cs, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < cs.size(); ++i) {
            Timed& c = cs[(i + static_cast<size_t>(r)) % cs.size()];
            const double t = c.run();
            if (t < 0) {
                return false;
            }
            c.times.push_back(t);
        }
    }
    return true;
}

void PrintTimed(const char* what, const Timed& c, double scale, const char* unit) {
    printf("%-7s %-34s median %8.2f %s  (min %.2f, max %.2f)\n", what, c.name.c_str(),
           c.Med() * scale, unit, c.Min() * scale, c.Max() * scale);
}

// Each of our paths (key set-up and one decryption per block) against Mbed
// TLS on the same path: its software tables for ours, its AES-NI code for
// AES-NI. Mbed TLS has no code for the Arm AES instructions, so under
// emulation the Arm path meets the tables, as an instruction-count proxy.
// Medians of interleaved rounds. Returns 0, or 1 when Mbed TLS failed or
// disagreed.
int BlockComparison(size_t blocks, int rounds) {
    KeyRing ring;
    if (!PathsAgree(ring)) {
        fprintf(stderr, "decrypt_bench: a path or Mbed TLS failed or decrypted differently\n");
        return 1;
    }
    const bool instructions = HasAesInstructions();
    std::vector<Timed> cs;
    std::vector<std::pair<std::string, std::string>> pairs;
    cs.push_back({"Mbed TLS software tables", [&] {
                      PeerOnTables(true);
                      const double t = PeerPerBlock(ring, blocks);
                      PeerOnTables(false);
                      return t;
                  }, {}});
    if (instructions) {
        cs.push_back({"Mbed TLS AES-NI", [&] { return PeerPerBlock(ring, blocks); }, {}});
    }
    for (const Aes256Path& path : Aes256Paths()) {
        if (!path.Available()) {
            continue;
        }
        const std::string name = std::string("ours ") + path.Name;
        cs.push_back({name, [&path, &ring, blocks] { return OursPerBlock(path, ring, blocks); }, {}});
        pairs.emplace_back(name, std::string(path.Name) == "aes-ni" ? "Mbed TLS AES-NI"
                                                                    : "Mbed TLS software tables");
    }
    if (!RunInterleaved(cs, rounds)) {
        fprintf(stderr, "decrypt_bench: Mbed TLS failed\n");
        return 1;
    }
    printf("block   key set-up + one block, %zu blocks a round, %d rounds; the tool uses %s; "
           "load average %s\n",
           blocks, rounds, Aes256Backend(), LoadAverage().c_str());
    for (const Timed& c : cs) {
        PrintTimed("block", c, 1e9, "ns");
    }
    for (const auto& [ours, peer] : pairs) {
        const Timed* a = nullptr;
        const Timed* b = nullptr;
        for (const Timed& c : cs) {
            a = c.name == ours ? &c : a;
            b = c.name == peer ? &c : b;
        }
        const double ratio = b->Med() / a->Med();
        printf("block   %s vs %s: %.2fx (extremes %.2f-%.2f) goal >= %.2f "
               "%s\n",
               ours.c_str(), peer.c_str(), ratio, b->Min() / a->Max(), b->Max() / a->Min(),
               kBlockGoal, Verdict(ratio >= kBlockGoal));
    }
    return 0;
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
// Mbed TLS asks this before each key set-up and block, through its symbol
// table, so this definition takes the place of the library's own.
extern "C" int mbedtls_aesni_has_support(unsigned int what) {
    return gPeerTables ? 0 : LibraryAesniSupport(what);
}
#endif

// Starts a command through the shell `count` times; the time of one start.
double StartsOf(const char* command, int count) {
    Quiet quiet;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (RunShellCommand(command) != 0) {
            return -1;
        }
    }
    return Seconds(start) / count;
}

int StartCost(const char* keyFile, int rounds) {
    constexpr char kTiny[] = "/tmp/bench.tiny";
    constexpr int kStarts = 200;
    {
        // Less than one group: read and written back unchanged.
        const uint8_t bytes[100] = {1};
        UniqueFd f(open(kTiny, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!f.ok() || WriteFull(f.get(), bytes, sizeof bytes) != 0) {
            fprintf(stderr, "decrypt_bench: cannot write %s\n", kTiny);
            return 1;
        }
    }
    CommandBuf tool;
    if (FormatCommand(tool, sizeof tool, "%s aes_decrypt -f %s -s 0 -L 0 -S 17 -K %s -p 0",
                      kDecryptToolProgram, kTiny, keyFile) != 0) {
        return 1;
    }
    std::vector<Timed> cs;
    cs.push_back({"tool on a tiny file", [&] { return StartsOf(tool, kStarts); }, {}});
    cs.push_back({"/bin/true", [&] { return StartsOf("/bin/true", kStarts); }, {}});
    const bool ok = RunInterleaved(cs, rounds);
    unlink(kTiny);
    if (!ok) {
        fprintf(stderr, "decrypt_bench: a start failed\n");
        return 1;
    }
    printf("start   through the shell, %d starts a round, %d interleaved rounds\n", kStarts,
           rounds);
    for (const Timed& c : cs) {
        PrintTimed("start", c, 1e3, "ms");
    }
    printf("start   the tool's own start: %.3f ms above /bin/true's\n",
           (cs[0].Med() - cs[1].Med()) * 1e3);
    return 0;
}

int main(int argc, char** argv) {
    std::string tool;
    long mib = 64;
    int rounds = 3;
    long blocks = 1000000;
    bool blocksOnly = false;
    static const option kOptions[] = {
        {"tool", required_argument, nullptr, 't'},   {"mib", required_argument, nullptr, 'm'},
        {"rounds", required_argument, nullptr, 'r'}, {"blocks", required_argument, nullptr, 'b'},
        {"blocks-only", no_argument, nullptr, 'o'},  {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 't': tool = optarg; break;
            case 'm': mib = strtol(optarg, nullptr, 10); break;
            case 'r': rounds = atoi(optarg); break;
            case 'b': blocks = strtol(optarg, nullptr, 10); break;
            case 'o': blocksOnly = true; break;
            default:
                fprintf(c == 'h' ? stdout : stderr,
                        "usage: decrypt_bench --tool UPDATER [--mib N] [--rounds N] [--blocks N]\n"
                        "       decrypt_bench --blocks-only [--rounds N] [--blocks N]\n"
                        "Runs inside the device sandbox (bench/run.sh starts it there).\n");
                return c == 'h' ? 0 : 2;
        }
    }
    if ((tool.empty() && !blocksOnly) || mib < 1 || mib > 1024 || rounds < 1 || blocks < 1000) {
        fprintf(stderr, "decrypt_bench: --tool is required; --mib 1..1024, --rounds >= 1, "
                        "--blocks >= 1000\n");
        return 2;
    }
    if (blocksOnly) {
        return BlockComparison(static_cast<size_t>(blocks), rounds);
    }
    // /tmp/busybox and /var/tmp are the device's: never the host's.
    if (access("/.devsim", F_OK) != 0) {
        fprintf(stderr, "decrypt_bench: run me inside the device sandbox (bench/run.sh does)\n");
        return 2;
    }
    if (SelectBoardProfile() != 0) {
        fprintf(stderr, "decrypt_bench: no board profile\n");
        return 1;
    }

    // 1. One block under a new key.
    if (int ret = BlockComparison(static_cast<size_t>(blocks), rounds); ret != 0) {
        return ret;
    }

    // 2. The stage against one process over the program image.
    std::error_code ec;
    std::filesystem::create_directories("/var/tmp", ec);
    std::filesystem::copy_file(tool, kDecryptToolProgram,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        fprintf(stderr, "decrypt_bench: cannot copy %s to %s\n", tool.c_str(), kDecryptToolProgram);
        return 1;
    }
    const uint32_t programBytes = static_cast<uint32_t>(mib) << 20;
    std::vector<SubImageRegion> table;
    std::vector<std::string> names;
    if (!WritePackage(programBytes, &table, &names)) {
        fprintf(stderr, "decrypt_bench: cannot write %s\n", kPackage);
        return 1;
    }
    {
        UniqueFd key(open(kSingleKeyFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        KeyFactor factor;
        BuildKeyBuffer("BENCH", factor);
        if (!key.ok() || WriteFull(key.get(), factor, sizeof factor) != 0) {
            fprintf(stderr, "decrypt_bench: cannot write %s\n", kSingleKeyFile);
            return 1;
        }
    }
    CommandBuf single;
    if (FormatCommand(single, sizeof single, "%s aes_decrypt -f %s -s %u -L %u -S 17 -K %s -p 0",
                      kDecryptToolProgram, kPackage, table[4].FileOffset, table[4].FileLength,
                      kSingleKeyFile) != 0) {
        return 1;
    }
    // The same four parts as four bare processes: what this machine gives to
    // four processes at once, without the stage around them.
    SubImageRegion parts[kProgramParts];
    SplitDecryptParts(table[4], parts);
    CommandBuf partCmds[kProgramParts];
    for (int p = 0; p < kProgramParts; ++p) {
        if (FormatCommand(partCmds[p], sizeof partCmds[p],
                          "%s aes_decrypt -f %s -s %u -L %u -S 17 -K %s -p 0", kDecryptToolProgram,
                          kPackage, parts[p].FileOffset, parts[p].FileLength,
                          kSingleKeyFile) != 0) {
            return 1;
        }
    }
    // What this machine's cores give to four at once, without processes or
    // I/O: the AES work of the four parts in four threads against the whole
    // in one. The stage cannot scale beyond it.
    const uint32_t groups = programBytes / kGroupSpan;
    std::vector<Timed> cs;
    cs.push_back({"stage (4 parts, 6 jobs)", [&] {
                      Quiet quiet;
                      const auto start = Clock::now();
                      return DecryptPackage(kPackage, table, "BENCH") == 0 ? Seconds(start) : -1;
                  }, {}});
    cs.push_back({"one process, whole program", [&] {
                      Quiet quiet;
                      const auto start = Clock::now();
                      return RunShellCommand(single) == 0 ? Seconds(start) : -1;
                  }, {}});
    cs.push_back({"four parts as bare processes", [&] {
                      Quiet quiet;
                      const auto start = Clock::now();
                      std::vector<std::thread> threads;
                      for (const CommandBuf& c : partCmds) {
                          threads.emplace_back([&c] { (void)RunShellCommand(c); });
                      }
                      for (std::thread& t : threads) {
                          t.join();
                      }
                      return Seconds(start);
                  }, {}});
    cs.push_back({"AES work alone, one thread", [&] { return AesWorkAlone(groups); }, {}});
    cs.push_back({"AES work alone, four threads", [&] {
                      const auto start = Clock::now();
                      std::vector<std::thread> threads;
                      for (int p = 0; p < kProgramParts; ++p) {
                          threads.emplace_back([&] { (void)AesWorkAlone(groups / kProgramParts); });
                      }
                      for (std::thread& t : threads) {
                          t.join();
                      }
                      return Seconds(start);
                  }, {}});
    if (!RunInterleaved(cs, rounds)) {
        fprintf(stderr, "decrypt_bench: a stage or tool run failed\n");
        return 1;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    printf("stage   %ld MiB program, cipher path %s, %d interleaved rounds, %ld cores, load "
           "average %s\n",
           mib, Aes256Backend(), rounds, cores, LoadAverage().c_str());
    for (const Timed& c : cs) {
        PrintTimed("stage", c, 1e3, "ms");
    }
    const double stage = cs[0].Med();
    const double one = cs[1].Med();
    const double bare = cs[2].Med();
    const double aes = cs[3].Med();
    const double fourThreads = cs[4].Med();
    const double ceiling = aes / fourThreads;
    printf("stage   %.2fx faster than one process (goal >= %.1f on 4 or more cores) %s; the bare "
           "processes %.2fx\n",
           one / stage, kStageGoal, cores < 4 ? "not judged" : Verdict(one / stage >= kStageGoal),
           one / bare);
    printf("stage   against the four-thread ceiling of %.2fx: %.2f of it (goal >= %.2f) %s\n",
           ceiling, one / stage / ceiling, kCeilingGoal,
           cores < 4 ? "not judged" : Verdict(one / stage / ceiling >= kCeilingGoal));

    // 3. The one process against the AES work of its groups.
    printf("tool    one process %.3f s, AES work alone %.3f s: %.2f times (goal <= %.1f) %s\n",
           one, aes, one / aes, kToolGoal, Verdict(one / aes <= kToolGoal));

    // 4. What a job pays before its tool does any work: the tool on a file
    // too small to decrypt, started through the shell as a job is, against
    // the shell starting /bin/true. The difference is the tool's own start
    // (loading, relocation, initialisers, the entry).
    if (int ret = StartCost(kSingleKeyFile, rounds); ret != 0) {
        return ret;
    }
    unlink(kSingleKeyFile);
    unlink(kPackage);
    return 0;
}
