// The boot environment decision and the rewrite of both blocks. The two
// partitions are files of the test, or device nodes that fail a write (full)
// or forget it (zero); the erase request is answered here as the kernel
// would, and what the flash holds at every erase is kept, so that the state
// at any moment of the rewrite can be looked at as a power cut would leave it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>  // after sys/ioctl.h, whose macros it uses
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootenv/update_nvram.h"
#include "flash_test_support.h"
#include "nvram_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace {

using flashtest::ScratchDir;
using testkit::CaseName;
using testkit::LogCapture;
using testkit::OutputCapture;
using nvramtest::EnvBlock;
using nvramtest::Le32;
using nvramtest::Sealed;
using nvramtest::ValidOver;
using nvramtest::Variables;
using nvramtest::ZlibCrc;

// ---- which package needs which block size ------------------------------------------

struct SizeCase {
    const char* name;
    const char* pub;
    uint32_t size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"Main21", "B0121P05", kEnvSizeOld},
    {"Main22P14", "B0122P14", kEnvSizeOld},
    {"Main22P15", "B0122P15", kEnvSizeNew},
    {"Main22P99", "B0122P99", kEnvSizeNew},
    {"Main23WithoutP", "B0123", kEnvSizeNew},
    // A missing P number compares below "15".
    {"Main22WithoutP", "B0122", kEnvSizeOld},
    {"TooShortForAMainNumber", "B01", kEnvSizeOld},
    {"Empty", "", kEnvSizeOld},
    // Byte comparison: letters sort above digits.
    {"LetterMain", "B01AAP00", kEnvSizeNew},
};

class BlockSize : public testing::TestWithParam<SizeCase> {};

TEST_P(BlockSize, FollowsMainAndPNumber) {
    EXPECT_EQ(EnvBlockSize(GetParam().pub), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Pub, BlockSize, testing::ValuesIn(kSizeCases), CaseName());

// ---- whether the blocks need rewriting -----------------------------------------------

struct DecisionCase {
    const char* name;
    const char* inner;
    const char* board;
    const char* pub;
    const char* uboot;
    int result;
    const char* message;  // logged and printed; "" for none
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

constexpr char kBoard[] = "X5-BOARD-A";
constexpr char kInner[] = "KQLTV700R013B03";

const DecisionCase kDecisionCases[] = {
    {"OldImage", kInner, kBoard, "B0121P05", "UB57", 1, "Image need to update env\n"},
    {"OtherAffectedInner", "MQLTV700R011B11", kBoard, "B0121P05", "UB57", 1,
     "Image need to update env\n"},
    {"InnerComparedOn15Characters", "KQLTV700R013B03SP1", kBoard, "B0121P05", "UB57", 1,
     "Image need to update env\n"},
    {"OtherInner", "KQLTV700R013B04", kBoard, "B0121P05", "UB57", 0, ""},
    {"InnerUnknown", "Unknown", kBoard, "B0121P05", "UB57", 0, ""},
    {"ExemptBoard64", kInner, "QLT-K400-T16@64-B", "B0121P05", "UB57", 0, ""},
    {"ExemptBoard32", kInner, "QLT-K400-T16@32-B", "B0121P05", "UB57", 0, ""},
    {"BoardComparedWhole", kInner, "QLT-K400-T16@64-B2", "B0121P05", "UB57", 1,
     "Image need to update env\n"},
    // The old-size image needs the rewrite whatever the boot loader.
    {"Main22P14", kInner, kBoard, "B0122P14", "UB99", 1, "Image need to update env\n"},
    {"Main22P15Loader57", kInner, kBoard, "B0122P15", "UB57", 1, "Local need to update env\n"},
    {"Main22P15Loader58", kInner, kBoard, "B0122P15", "UB58", 0, ""},
    {"Main23Loader59", kInner, kBoard, "B0123P01", "UB59", 0, ""},
    {"Main23Loader10", kInner, kBoard, "B0123P01", "UB10", 1, "Local need to update env\n"},
    // "kn" sorts above "58".
    {"LoaderUnknown", kInner, kBoard, "B0122P15", "Unknown", 0, ""},
    {"LoaderTooShort", kInner, kBoard, "B0122P15", "UB5", 1, "Local need to update env\n"},
};

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, AnswersAndSaysWhy) {
    const DecisionCase& c = GetParam();
    const auto dir = ScratchDir();
    LogCapture log(dir / "update.log");
    OutputCapture out;
    const int r = EnvUpdateNeeded(
        {.InstalledInner = c.inner, .PubVersion = c.pub, .UbootRevision = c.uboot, .BoardType = c.board});
    out.Stop();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out.Out(), c.message);
    const std::vector<std::string> want =
        *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{};
    EXPECT_EQ(log.Messages(), want);
    if (*c.message) {
        EXPECT_NE(testkit::ReadFile(dir / "update.log").find("[update_nvram.c "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Facts, Decision, testing::ValuesIn(kDecisionCases), CaseName());

// ---- two partitions of the test ----------------------------------------------------------

namespace fs = std::filesystem;

// What both partitions hold at one moment.
struct Flash {
    std::string env, bak;
};

// The two partitions at paths of the test's choice; MEMERASE fills the range
// with 0xFF on a regular file (EINVAL past its end) and does nothing on a
// device node. Every erase records the partitions before and after it.
class SimulatedPartitions : public testsupport::MovedPaths {
public:
    SimulatedPartitions(const fs::path& env, const fs::path& bak) : envPath(env), bakPath(bak) {
        moved[kEnvDevice] = env;
        moved[kBakEnvDevice] = bak;
    }

    fs::path envPath, bakPath;
    int failErase = 0;  // the nth erase fails with EIO, from 1
    std::vector<erase_info_user> erases;
    std::vector<Flash> beforeErase, afterErase;
    std::vector<std::string> openFlags;  // "flags:" of /proc/self/fdinfo at each erase

    // The bytes of the partitions that are files (device nodes read endless).
    Flash Now() const { return {Bytes(envPath), Bytes(bakPath)}; }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        if (request != MEMERASE) {
            return MovedPaths::Ioctl(fd, request, arg);
        }
        const erase_info_user e = *static_cast<erase_info_user*>(arg);
        erases.push_back(e);
        openFlags.push_back(FdFlags(fd));
        beforeErase.push_back(Now());
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        int result = 0;
        if (static_cast<int>(erases.size()) == failErase) {
            errno = EIO;
            result = -1;
        } else if (S_ISREG(st.st_mode)) {
            if (static_cast<uint64_t>(e.start) + e.length > static_cast<uint64_t>(st.st_size)) {
                errno = EINVAL;
                result = -1;
            } else {
                const std::string ff(e.length, '\xff');
                EXPECT_EQ(pwrite(fd, ff.data(), ff.size(), e.start), static_cast<ssize_t>(ff.size()));
            }
        }
        afterErase.push_back(Now());
        return result;
    }

private:
    static std::string Bytes(const fs::path& p) {
        return fs::is_regular_file(p) ? testkit::ReadFile(p) : std::string();
    }
    static std::string FdFlags(int fd) {
        for (const std::string& line :
             testkit::Lines(testkit::ReadFile("/proc/self/fdinfo/" + std::to_string(fd)))) {
            if (line.rfind("flags:", 0) == 0) {
                return line;
            }
        }
        return "";
    }
};

// The flags of an open file from its fdinfo line (octal).
int FlagsOf(const std::string& fdinfoLine) {
    return static_cast<int>(std::stoul(fdinfoLine.substr(fdinfoLine.find_first_of("01234567")), nullptr, 8));
}

constexpr size_t kPartSize = 0x80000;

const std::vector<std::string> kEnvVars = {"bootdelay=1", "ipaddr=192.0.2.7",
                                           "serial#=QX7-0042", "bootargs=console=ttyS0 quiet"};
const std::vector<std::string> kBakVars = {"bootdelay=1", "ipaddr=192.0.2.7",
                                           "serial#=QX7-0042", "copy=backup"};

// Where a partition of a case is.
enum class Part {
    File,       // a file of kPartSize bytes holding a block
    Small,      // a file of an eighth of that, shorter than either block
    Missing,    // nothing there
    Fifo,       // cannot seek
    Null,       // reads nothing
    Full,       // reads zeros, refuses writes
    Forgetful,  // reads zeros, takes writes and forgets them
};

fs::path PartPath(const fs::path& dir, const char* name, Part p) {
    switch (p) {
    case Part::Null: return "/dev/null";
    case Part::Full: return "/dev/full";
    case Part::Forgetful: return "/dev/zero";
    default: return dir / name;
    }
}

// What a partition holds afterwards.
enum class State {
    Old,  // as before
    New,  // first S bytes sealed over S, the rest as before
};

// ---- the rewrite: outcomes ------------------------------------------------------------

struct RewriteCase {
    const char* name;
    uint32_t size;
    Part env, bak;
    int failErase;
    int result;
    std::vector<std::string> messages;
    State envAfter, bakAfter;  // of the partitions that are files
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

const std::string kEraseOld = "(0x0, 0x80000), lRet=-1\n";

const RewriteCase kRewriteCases[] = {
    {"OldSize", kEnvSizeOld, Part::File, Part::File, 0, 0, {}, State::New, State::New},
    {"NewSize", kEnvSizeNew, Part::File, Part::File, 0, 0, {}, State::New, State::New},
    // Larger than the buffers: refused before anything is opened.
    {"SizeBeyondTheBuffers", kEnvSizeOld * 2, Part::File, Part::File, 0, -1, {}, State::Old,
     State::Old},
    {"EnvMissing", kEnvSizeOld, Part::Missing, Part::File, 0, -1, {"Failed to open /dev/mtd2\n"},
     State::Old, State::Old},
    {"BakEnvMissing", kEnvSizeOld, Part::File, Part::Missing, 0, -1,
     {"BakEnv Failed to read flash\n"}, State::Old, State::Old},
    // A partition smaller than the block, or a driver that returns less:
    // nothing is erased.
    {"EnvPartitionTooSmall", kEnvSizeOld, Part::Small, Part::File, 0, -1,
     {"Env Failed to read flash\n"}, State::Old, State::Old},
    {"BakEnvPartitionTooSmall", kEnvSizeNew, Part::File, Part::Small, 0, -1,
     {"BakEnv Failed to read flash\n"}, State::Old, State::Old},
    {"EnvReadsNothing", kEnvSizeOld, Part::Null, Part::File, 0, -1, {"Env Failed to read flash\n"},
     State::Old, State::Old},
    {"EnvCannotSeek", kEnvSizeOld, Part::Fifo, Part::File, 0, -1, {"Failed to opt file postion\n"},
     State::Old, State::Old},
    {"EnvEraseFails", kEnvSizeOld, Part::File, Part::File, 1, -1,
     {"Env Failed to erase flash stFhEraseInfo " + kEraseOld}, State::Old, State::Old},
    // The backup is not touched until the environment has been written
    // and reads back whole.
    {"EnvWriteFails", kEnvSizeOld, Part::Full, Part::File, 0, -1, {"Failed to wirte bakenv"},
     State::Old, State::Old},
    {"EnvReadsBackWrong", kEnvSizeNew, Part::Forgetful, Part::File, 0, -1,
     {"Env Failed to verify flash\n"}, State::Old, State::Old},
    {"BakEnvEraseFails", kEnvSizeOld, Part::File, Part::File, 2, -1,
     {"BakEnv Failed to erase flash stFhEraseInfo " + kEraseOld}, State::New, State::Old},
    {"BakEnvWriteFails", kEnvSizeOld, Part::File, Part::Full, 0, -1, {"Failed to wirte bakenv"},
     State::New, State::Old},
    {"BakEnvReadsBackWrong", kEnvSizeNew, Part::File, Part::Forgetful, 0, -1,
     {"BakEnv Failed to verify flash\n"}, State::New, State::Old},
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

// Writes the partition of a case; returns its bytes ("" when not a file).
std::string MakePart(const fs::path& path, Part p, const std::vector<std::string>& vars) {
    if (p == Part::Fifo) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (p != Part::File && p != Part::Small) {
        return "";
    }
    std::string bytes = EnvBlock(vars, kEnvSizeOld, kPartSize);
    if (p == Part::Small) {
        bytes.resize(kPartSize / 8);
    }
    testkit::WriteFile(path, bytes);
    return bytes;
}

TEST_P(Rewrite, LeavesTheBlocksAndSaysSo) {
    const RewriteCase& c = GetParam();
    const auto dir = ScratchDir();
    const fs::path envPath = PartPath(dir, "mtd2", c.env);
    const fs::path bakPath = PartPath(dir, "mtd7", c.bak);
    const std::string envBefore = MakePart(envPath, c.env, kEnvVars);
    const std::string bakBefore = MakePart(bakPath, c.bak, kBakVars);
    SimulatedPartitions parts(envPath, bakPath);
    parts.failErase = c.failErase;

    LogCapture log(dir / "update.log");
    OutputCapture out;
    const int r = RewriteEnvBlocks(c.size);
    out.Stop();

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(log.Messages(), c.messages);
    std::string console;
    for (const std::string& m : c.messages) {
        console += m;
    }
    EXPECT_EQ(out.Out(), console);
    auto expected = [&](const std::string& before, State st) {
        return st == State::Old ? before : Sealed(before, c.size);
    };
    if (!envBefore.empty()) {
        EXPECT_TRUE(testkit::ReadFile(envPath) == expected(envBefore, c.envAfter)) << "environment";
    }
    if (!bakBefore.empty()) {
        EXPECT_TRUE(testkit::ReadFile(bakPath) == expected(bakBefore, c.bakAfter)) << "backup";
    }
    // Each erase covers the block; the partitions are open for reading and
    // writing with synchronous writes.
    for (size_t i = 0; i < parts.erases.size(); ++i) {
        EXPECT_EQ(parts.erases[i].start, 0u);
        EXPECT_EQ(parts.erases[i].length, c.size);
        EXPECT_EQ(FlagsOf(parts.openFlags[i]) & (O_ACCMODE | O_SYNC), O_RDWR | O_SYNC)
            << parts.openFlags[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Partitions, Rewrite, testing::ValuesIn(kRewriteCases), CaseName());

// ---- the rewrite: a power cut at any moment ---------------------------------------------

// The moments of a rewrite, in order. A cut in the middle of an erase or a
// write leaves its first half done.
enum class Moment {
    Start,
    EnvErasing,
    EnvErased,
    EnvWriting,
    EnvWritten,
    BakErasing,
    BakErased,
    BakWriting,
    End,
};

struct CutCase {
    const char* name;
    uint32_t from, to;  // block size before and after
    Moment at;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCutCases[] = {
    {"ShrinkStart", kEnvSizeOld, kEnvSizeNew, Moment::Start},
    {"ShrinkEnvErasing", kEnvSizeOld, kEnvSizeNew, Moment::EnvErasing},
    {"ShrinkEnvErased", kEnvSizeOld, kEnvSizeNew, Moment::EnvErased},
    {"ShrinkEnvWriting", kEnvSizeOld, kEnvSizeNew, Moment::EnvWriting},
    {"ShrinkEnvWritten", kEnvSizeOld, kEnvSizeNew, Moment::EnvWritten},
    {"ShrinkBakErasing", kEnvSizeOld, kEnvSizeNew, Moment::BakErasing},
    {"ShrinkBakErased", kEnvSizeOld, kEnvSizeNew, Moment::BakErased},
    {"ShrinkBakWriting", kEnvSizeOld, kEnvSizeNew, Moment::BakWriting},
    {"ShrinkEnd", kEnvSizeOld, kEnvSizeNew, Moment::End},
    {"GrowStart", kEnvSizeNew, kEnvSizeOld, Moment::Start},
    {"GrowEnvErasing", kEnvSizeNew, kEnvSizeOld, Moment::EnvErasing},
    {"GrowEnvErased", kEnvSizeNew, kEnvSizeOld, Moment::EnvErased},
    {"GrowEnvWriting", kEnvSizeNew, kEnvSizeOld, Moment::EnvWriting},
    {"GrowEnvWritten", kEnvSizeNew, kEnvSizeOld, Moment::EnvWritten},
    {"GrowBakErasing", kEnvSizeNew, kEnvSizeOld, Moment::BakErasing},
    {"GrowBakErased", kEnvSizeNew, kEnvSizeOld, Moment::BakErased},
    {"GrowBakWriting", kEnvSizeNew, kEnvSizeOld, Moment::BakWriting},
    {"GrowEnd", kEnvSizeNew, kEnvSizeOld, Moment::End},
};

// The first half of a range of after laid over before.
std::string HalfWay(std::string before, const std::string& after, size_t length) {
    before.replace(0, length / 2, after.substr(0, length / 2));
    return before;
}

// What the partitions hold at that moment of a rewrite that ran through.
Flash At(Moment m, const SimulatedPartitions& p, const Flash& end, uint32_t size) {
    switch (m) {
    case Moment::Start: return p.beforeErase[0];
    case Moment::EnvErasing: return {HalfWay(p.beforeErase[0].env, p.afterErase[0].env, size), p.beforeErase[0].bak};
    case Moment::EnvErased: return p.afterErase[0];
    case Moment::EnvWriting: return {HalfWay(p.afterErase[0].env, p.beforeErase[1].env, size), p.afterErase[0].bak};
    case Moment::EnvWritten: return p.beforeErase[1];
    case Moment::BakErasing: return {p.beforeErase[1].env, HalfWay(p.beforeErase[1].bak, p.afterErase[1].bak, size)};
    case Moment::BakErased: return p.afterErase[1];
    case Moment::BakWriting: return {p.afterErase[1].env, HalfWay(p.afterErase[1].bak, end.bak, size)};
    case Moment::End: return end;
    }
    return end;
}

class PowerCut : public testing::TestWithParam<CutCase> {};

// Whatever moment the power goes, one partition still holds a block with a
// valid CRC, over the old size or the new one, with all its variables.
TEST_P(PowerCut, OneValidBlockSurvives) {
    const CutCase& c = GetParam();
    const auto dir = ScratchDir();
    // Beyond the smaller block the partition is erased flash, as a block
    // that grows leaves it.
    testkit::WriteFile(dir / "mtd2", EnvBlock(kEnvVars, c.from, kPartSize, '\xff'));
    testkit::WriteFile(dir / "mtd7", EnvBlock(kBakVars, c.from, kPartSize, '\xff'));
    SimulatedPartitions parts(dir / "mtd2", dir / "mtd7");
    OutputCapture out;
    ASSERT_EQ(RewriteEnvBlocks(c.to), 0);
    out.Stop();
    ASSERT_EQ(parts.erases.size(), 2u);
    const Flash flash = At(c.at, parts, parts.Now(), c.to);

    int valid = 0;
    for (auto [bytes, vars] : {std::pair{flash.env, kEnvVars}, std::pair{flash.bak, kBakVars}}) {
        for (uint32_t size : {c.from, c.to}) {
            if (ValidOver(bytes, size)) {
                EXPECT_EQ(Variables(bytes, size), vars) << "over 0x" << std::hex << size;
                ++valid;
            }
        }
    }
    EXPECT_GE(valid, 1);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, PowerCut, testing::ValuesIn(kCutCases), CaseName());

// ---- blocks of erased flash --------------------------------------------------------------

struct ErasedCase {
    const char* name;
    uint32_t size;
    uint32_t crc;  // zlib's crc32 of size-4 bytes 0xFF
};
void PrintTo(const ErasedCase& c, std::ostream* os) { *os << c.name; }

const ErasedCase kErasedCases[] = {
    {"NewSize", kEnvSizeNew, 0x619d86db},
    {"OldSize", kEnvSizeOld, 0x6f2a9cfa},
};

class ErasedData : public testing::TestWithParam<ErasedCase> {};

TEST_P(ErasedData, GetsTheCrcOfTheFFBytes) {
    const ErasedCase& c = GetParam();
    ASSERT_EQ(ZlibCrc(std::string(c.size - 4, '\xff')), c.crc);
    const auto dir = ScratchDir();
    const std::string ff(kPartSize, '\xff');
    testkit::WriteFile(dir / "mtd2", ff);
    testkit::WriteFile(dir / "mtd7", ff);
    SimulatedPartitions parts(dir / "mtd2", dir / "mtd7");
    OutputCapture out;
    ASSERT_EQ(RewriteEnvBlocks(c.size), 0);
    for (const fs::path& p : {parts.envPath, parts.bakPath}) {
        const std::string bytes = testkit::ReadFile(p);
        EXPECT_EQ(Le32(bytes), c.crc) << p;
        EXPECT_TRUE(bytes.substr(4) == ff.substr(4)) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ErasedData, testing::ValuesIn(kErasedCases), CaseName());

}  // namespace
