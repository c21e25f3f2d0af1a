#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "crypto/aes_decrypt.h"
#include "crypto/format.h"
#include "encrypt_peer.h"
#include "entry/tools.h"
#include "testkit/argv.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

namespace {

// Large files compared byte for byte, naming the first wrong offset rather
// than printing both.
void ExpectSameBytes(const std::string& got, const std::string& expected) {
    ASSERT_EQ(got.size(), expected.size());
    size_t firstDiff = 0;
    while (firstDiff < got.size() && got[firstDiff] == expected[firstDiff]) {
        ++firstDiff;
    }
    EXPECT_EQ(firstDiff, got.size()) << "first wrong byte at offset " << firstDiff;
}

namespace fs = std::filesystem;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs an entry in a child process (so that a file size limit stays there),
// with its standard output captured.
ToolRun RunInChild(int (*entry)(int, char**), const std::vector<std::string>& args,
                   rlim_t fileSizeLimit = 0) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (fileSizeLimit != 0) {
            // Writes at or past the limit fail (EFBIG) instead of killing.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        testkit::Argv argv(args);
        int ret = entry(argv.argc(), argv.argv());
        fflush(stdout);
        _exit(ret & 0xff);
    }
    close(pipeFds[1]);
    ToolRun run;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

constexpr size_t kFileSize = 8192;
constexpr uint32_t kFactorOffset = 128;

// A scratch directory per test, with a key-factor file holding one record:
// 128 bytes of name, then the factor.
class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(CRYPTO_TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
        file_ = dir_ + "/image.bin";
        keyFile_ = dir_ + "/keyfac";
        const std::string factor = RandomBytes(kKeyFactorSize, 11);
        memcpy(factor_, factor.data(), kKeyFactorSize);
        WriteFile(keyFile_, std::string(kFactorOffset, 'n') + factor);
        plain_ = RandomBytes(kFileSize, 5);
    }
    void TearDown() override {
        if (memoryFd_ >= 0) {
            close(memoryFd_);
        }
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // The file to decrypt on a memory file system instead, as an update's
    // package lies: a memory file that the tool, in a child, opens by the
    // descriptor it inherits.
    void PutFileInMemory() {
        memoryFd_ = memfd_create("image.bin", 0);
        ASSERT_GE(memoryFd_, 0);
        file_ = "/proc/self/fd/" + std::to_string(memoryFd_);
    }

    // The plain bytes with one region encrypted under the factor's key.
    std::string Encrypted(size_t start, size_t len, uint32_t stride) const {
        std::string data = plain_;
        WorkingKey key;
        FoldKeyFactor(factor_, key);
        EncryptRegion(data, start, len, stride, key);
        return data;
    }

    std::vector<std::string> Args(const std::vector<std::string>& words) const {
        std::vector<std::string> args = {"aes_decrypt"};
        for (const std::string& w : words) {
            args.push_back(Replace(Replace(Replace(w, "{f}", file_), "{k}", keyFile_), "{d}", dir_));
        }
        return args;
    }

    std::string dir_;
    std::string file_;
    std::string keyFile_;
    KeyFactor factor_;
    std::string plain_;
    int memoryFd_ = -1;
};

enum class After { Plain, Unchanged, PlainBeforeLimit };

struct ToolCase {
    const char* name;
    // The region the test encrypts before the run.
    size_t encStart;
    size_t encLen;
    uint32_t encStride;
    std::vector<std::string> words;  // {f} file, {k} key-factor file, {d} scratch dir
    int status;
    std::string out;
    After after;
    // A file size limit for the run: writes at or past it fail.
    rlim_t limit = 0;
};

// The tool maps a file on a memory file system and reads and writes others
// in chunks: every case on both.
enum class Medium { Disk, Memory };

struct PlacedCase {
    std::string name;
    ToolCase tool;
    Medium medium;
};

std::vector<PlacedCase> OnBothMedia(const std::vector<ToolCase>& cases) {
    std::vector<PlacedCase> placed;
    for (const ToolCase& c : cases) {
        placed.push_back({std::string(c.name) + "OnDisk", c, Medium::Disk});
        placed.push_back({std::string(c.name) + "InMemory", c, Medium::Memory});
    }
    return placed;
}

void PrintTo(const PlacedCase& c, std::ostream* os) { *os << c.name; }

class ToolCases : public ToolTest, public testing::WithParamInterface<PlacedCase> {};

TEST_P(ToolCases, DecryptsInPlace) {
    const ToolCase& c = GetParam().tool;
    if (GetParam().medium == Medium::Memory) {
        ASSERT_NO_FATAL_FAILURE(PutFileInMemory());
    }
    const std::string encrypted = Encrypted(c.encStart, c.encLen, c.encStride);
    WriteFile(file_, encrypted);

    ToolRun run = RunInChild(AesDecryptMain, Args(c.words), c.limit);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, Replace(Replace(Replace(c.out, "{f}", file_), "{k}", keyFile_), "{d}", dir_));
    std::string expected = c.after == After::Unchanged ? encrypted : plain_;
    if (c.after == After::PlainBeforeLimit) {
        const size_t limit = static_cast<size_t>(c.limit);
        expected = plain_.substr(0, limit) + encrypted.substr(limit);
    }
    const std::string got = ReadFile(file_);
    ExpectSameBytes(got, expected);
}

const std::vector<std::string> kSampledWords = {"-f", "{f}", "-s", "1000", "-L", "1360",
                                                "-S", "17",  "-K", "{k}",  "-p", "128"};
const char kSampledDone[] = "File {f} dec completed. Total of 1360 bytes were processed! \n";

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolCases,
    testing::ValuesIn(OnBothMedia({
        {"Contiguous", 1000, 1600, 0,
         {"-f", "{f}", "-s", "1000", "-L", "1600", "-S", "0", "-K", "{k}", "-p", "128"}, 0,
         "File {f} dec completed. Total of 1600 bytes were processed! \n", After::Plain},
        {"Sampled", 1000, 1360, 17, kSampledWords, 0, kSampledDone, After::Plain},
        // Eight whole groups and 16 bytes that belong to none.
        {"LengthZeroRunsToTheEnd", 6000, 2192, 17,
         {"-f", "{f}", "-s", "6000", "-L", "0", "-S", "17", "-K", "{k}", "-p", "128"}, 0,
         "File {f} dec completed. Total of 2192 bytes were processed! \n", After::Plain},
        // The block that crosses the end stays as it is, inside and outside.
        {"ContiguousPartialLastBlock", 1000, 1605, 0,
         {"-f", "{f}", "-s", "1000", "-L", "1605", "-S", "0", "-K", "{k}", "-p", "128"}, 0,
         "File {f} dec completed. Total of 1605 bytes were processed! \n", After::Plain},
        {"SampledUnderOneGroup", 0, 0, 17,
         {"-f", "{f}", "-s", "1000", "-L", "271", "-S", "17", "-K", "{k}", "-p", "128"}, 0,
         "File {f} dec completed. Total of 271 bytes were processed! \n", After::Unchanged},
        // The last group is not whole; writes at its end would fail.
        {"RegionEndsInsideAGroup", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1500", "-S", "17", "-K", "{k}", "-p", "128"}, 0,
         "File {f} dec completed. Total of 1500 bytes were processed! \n", After::Plain, 2500},
        {"OptionsInAnyOrder", 1000, 1360, 17,
         {"-p", "128", "-S", "17", "-K", "{k}", "-L", "1360", "-f", "{f}", "-s", "1000"}, 0,
         kSampledDone, After::Plain},
        {"ElevenWords", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1360", "-S", "17", "-K", "{k}", "-p"}, 255,
         "DecodePara failed.", After::Unchanged},
        {"ThirteenWords", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1360", "-S", "17", "-K", "{k}", "-p", "128", "x"},
         255, "DecodePara failed.", After::Unchanged},
        {"NoKeyFile", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1360", "-S", "17", "-k", "{k}", "-p", "128"}, 255, "",
         After::Unchanged},
        {"KeyFileUnopenable", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1360", "-S", "17", "-K", "{d}/none", "-p", "128"}, 255,
         "open file {d}/none failed! \n", After::Unchanged},
        {"FileUnopenable", 1000, 1360, 17,
         {"-f", "{d}/none", "-s", "1000", "-L", "1360", "-S", "17", "-K", "{k}", "-p", "128"},
         255, "open file {d}/none failed! \n", After::Unchanged},
        // 62 bytes of factor after offset 130: not a key.
        {"ShortKeyFactorFile", 1000, 1360, 17,
         {"-f", "{f}", "-s", "1000", "-L", "1360", "-S", "17", "-K", "{k}", "-p", "130"}, 255,
         "key factor file {k} holds no 64 bytes at offset 130! \n", After::Unchanged},
        // Five blocks reach the file, then 7 bytes of the sixth.
        {"ShortWriteContiguous", 1000, 1600, 0,
         {"-f", "{f}", "-s", "1000", "-L", "1600", "-S", "0", "-K", "{k}", "-p", "128"}, 255,
         "write file {f} failed! ulWriteLen = 7 \n", After::PlainBeforeLimit, 1000 + 5 * 16 + 7},
        // Three groups reach the file, then 40 bytes of the fourth: its
        // samples at 0 and 27.
        {"ShortWriteSampled", 1000, 1360, 17, kSampledWords, 255,
         "write file {f} failed! ulSampleWriteLen = 2 \n", After::PlainBeforeLimit,
         1000 + 3 * 272 + 40},
    })),
    testkit::CaseName());

// The decryption stage cuts a region in two and starts the second half from
// the key the first half ends with (its fold: the key, then 32 zero bytes).
TEST_F(ToolTest, AdjacentRunsEqualOneRun) {
    const size_t start = 1000;
    const size_t firstGroups = 4;
    const size_t groups = 10;
    const std::string encrypted = Encrypted(start, groups * kGroupSpan, kSampleStride);
    WorkingKey key;
    FoldKeyFactor(factor_, key);
    for (size_t g = 0; g < firstGroups; ++g) {
        AdvanceWorkingKey(key);
    }
    const std::string secondKeyFile = dir_ + "/keyfac2";
    WriteFile(secondKeyFile, std::string(reinterpret_cast<const char*>(key), sizeof key) +
                                 std::string(32, '\0'));

    WriteFile(file_, encrypted);
    const std::string firstEnd = std::to_string(start + firstGroups * kGroupSpan);
    const std::string secondLen = std::to_string((groups - firstGroups) * kGroupSpan);
    ToolRun first = RunInChild(
        AesDecryptMain, Args({"-f", "{f}", "-s", "1000", "-L", std::to_string(firstGroups * kGroupSpan),
                              "-S", "17", "-K", "{k}", "-p", "128"}));
    ToolRun second = RunInChild(AesDecryptMain, Args({"-f", "{f}", "-s", firstEnd, "-L", secondLen,
                                                      "-S", "17", "-K", secondKeyFile, "-p", "0"}));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    const std::string twoRuns = ReadFile(file_);

    WriteFile(file_, encrypted);
    ToolRun whole = RunInChild(AesDecryptMain,
                               Args({"-f", "{f}", "-s", "1000", "-L", std::to_string(groups * kGroupSpan),
                                     "-S", "17", "-K", "{k}", "-p", "128"}));
    EXPECT_EQ(whole.status, 0);
    EXPECT_TRUE(ReadFile(file_) == twoRuns);
    EXPECT_TRUE(twoRuns == plain_);
}

// A memory file is mapped in windows of 16 MiB: a region across a window's
// end, starting off a page, comes out as one pass over it would leave it.
TEST_F(ToolTest, RegionAcrossMappingWindowsInMemory) {
    ASSERT_NO_FATAL_FAILURE(PutFileInMemory());
    const size_t start = 1000;
    const size_t groups = (size_t{16} << 20) / kGroupSpan + 20;
    plain_ = RandomBytes(start + groups * kGroupSpan + 100, 9);
    const std::string encrypted = Encrypted(start, groups * kGroupSpan, kSampleStride);
    WriteFile(file_, encrypted);
    const std::string len = std::to_string(groups * kGroupSpan);
    ToolRun run = RunInChild(AesDecryptMain, Args({"-f", "{f}", "-s", "1000", "-L", len, "-S",
                                                   "17", "-K", "{k}", "-p", "128"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "File " + file_ + " dec completed. Total of " + len +
                           " bytes were processed! \n");
    const std::string got = ReadFile(file_);
    ExpectSameBytes(got, plain_);
}

// The memory file of MemoryFileCutWhileMapped, and whether its tool run
// has ended.
int g_cutFd = -1;
std::atomic<bool> g_toolEnded{false};

// True once this process maps the memory file called name and every page of
// the mapping is present.
bool MappingPopulated(const char* name) {
    std::ifstream smaps("/proc/self/smaps");
    bool inMapping = false;
    long size = -1;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find(std::string("memfd:") + name) != std::string::npos) {
            inMapping = true;
            size = -1;
        } else if (inMapping && line.rfind("Size:", 0) == 0) {
            size = strtol(line.c_str() + 5, nullptr, 10);
        } else if (inMapping && line.rfind("Rss:", 0) == 0) {
            return size > 0 && strtol(line.c_str() + 4, nullptr, 10) == size;
        }
    }
    return false;
}

// Whether pages made present show in /proc/self/smaps; an emulator's
// mappings read as never present.
bool PopulatedPagesShow() {
    const size_t len = 65536;
    UniqueFd fd(memfd_create("probe", 0));
    if (!fd.ok() || ftruncate(fd.get(), len) != 0) {
        return false;
    }
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        return false;
    }
    const bool shown = madvise(map, len, MADV_POPULATE_READ) == 0 && MappingPopulated("probe");
    munmap(map, len);
    return shown;
}

// The tool, with another thread of its process cutting the memory file to
// nothing as soon as a window of it is mapped and present.
int DecryptWhileCut(int argc, char** argv) {
    std::thread cutter([] {
        while (!g_toolEnded.load() && !MappingPopulated("image.bin")) {
        }
        if (!g_toolEnded.load()) {
            (void)ftruncate(g_cutFd, 0);
        }
    });
    const int ret = AesDecryptMain(argc, argv);
    g_toolEnded = true;
    cutter.join();
    return ret;
}

// A memory file cut short by another process while the tool stores through
// its mapping: the tool reports the read failure and fails, instead of the
// process ending on the fault.
TEST_F(ToolTest, MemoryFileCutWhileMapped) {
    if (!PopulatedPagesShow()) {
        GTEST_SKIP() << "the moment a window is mapped and present cannot be seen here";
    }
    ASSERT_NO_FATAL_FAILURE(PutFileInMemory());
    g_cutFd = memoryFd_;
    // Every byte a sample: the stores of the window take long against the
    // moment the cut needs.
    plain_ = RandomBytes(size_t{4} << 20, 13);
    WriteFile(file_, plain_);
    const std::string len = std::to_string(plain_.size());
    ToolRun run = RunInChild(DecryptWhileCut, Args({"-f", "{f}", "-s", "0", "-L", len, "-S", "1",
                                                    "-K", "{k}", "-p", "128"}));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "read file " + file_ + " failed! \n");
    EXPECT_EQ(ReadFile(file_).size(), 0u);
}

// The tool is a row of the program's tool table, not an update word.
TEST_F(ToolTest, ProgramDispatchesToTheTool) {
    ToolRun run = RunInChild(ProgramEntry, {"update", "aes_decrypt", "-f", "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "DecodePara failed.");
}

// The key schedule of the format, worked by hand: byte 31 stands in for
// byte -1 before it changes, later bytes take the byte just updated.
TEST(KeySchedule, AdvanceUsesTheUpdatedBytes) {
    WorkingKey key = {};
    key[31] = 0x80;
    AdvanceWorkingKey(key);
    WorkingKey expected;
    for (size_t t = 0; t < 31; ++t) {
        expected[t] = static_cast<uint8_t>(1u << (t % 8));
    }
    // 0x80 ^ rotl(0x40)
    expected[31] = 0x00;
    EXPECT_EQ(memcmp(key, expected, sizeof key), 0);
}

// Advancing by a count takes the count modulo the period: the period holds
// for every key (checked on each of the 256 one-bit keys, the map being
// linear), and a count equals that many single advances.
TEST(KeySchedule, AdvanceRepeatsAfterItsPeriod) {
    for (size_t bit = 0; bit < 8 * sizeof(WorkingKey); ++bit) {
        WorkingKey start = {};
        start[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        WorkingKey key;
        memcpy(key, start, sizeof key);
        for (uint32_t n = 0; n < kAdvancePeriod; ++n) {
            AdvanceWorkingKey(key);
        }
        ASSERT_EQ(memcmp(key, start, sizeof key), 0) << "bit " << bit;
    }
    const std::string seed = testkit::RandomBytes(sizeof(WorkingKey), 1023);
    for (uint64_t count : {0u, 1u, 1022u, 1023u, 1024u, 61681u, 246723u}) {
        WorkingKey stepped;
        WorkingKey jumped;
        memcpy(stepped, seed.data(), sizeof stepped);
        memcpy(jumped, seed.data(), sizeof jumped);
        for (uint64_t n = 0; n < count; ++n) {
            AdvanceWorkingKey(stepped);
        }
        AdvanceWorkingKeyBy(jumped, count);
        EXPECT_EQ(memcmp(stepped, jumped, sizeof stepped), 0) << count << " advances";
    }
}

TEST(KeySchedule, FoldAndKeyBuffer) {
    KeyFactor buffer;
    BuildKeyBuffer("AB", buffer);
    EXPECT_EQ(buffer[0], 'A');
    EXPECT_EQ(buffer[1], 'B');
    for (size_t i = 2; i < kKeyFactorSize; ++i) {
        ASSERT_EQ(buffer[i], kKeyFiller) << i;
    }
    WorkingKey key;
    FoldKeyFactor(buffer, key);
    EXPECT_EQ(key[0], 'A' ^ kKeyFiller);
    EXPECT_EQ(key[1], 'B' ^ kKeyFiller);
    EXPECT_EQ(key[2], 0);
    // A seed of more than 64 characters fills the buffer, no more.
    BuildKeyBuffer(std::string(70, 'z'), buffer);
    EXPECT_EQ(FactorBytes(buffer), std::string(64, 'z'));
}

}  // namespace
