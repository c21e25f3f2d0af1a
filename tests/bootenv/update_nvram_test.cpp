// The boot environment decision and the rewrite of both blocks, over two
// partitions kept in memory whose calls can fail, come back short or be cut
// half-way like a power loss.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootenv/update_nvram.h"
#include "common/unique_fd.h"
#include "flash_test_support.h"
#include "nvram_test_support.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

using testkit::CaseName;
using testkit::LogCapture;
using testkit::OutputCapture;
using flashtest::ScratchDir;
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

// ---- two partitions in memory ---------------------------------------------------------

enum class Op { Open, Seek, Read, Write, Erase };

enum class Effect {
    Fail,     // nothing happens, the call fails with EIO
    Half,     // half of it happens: a torn write or erase, a short read
    Corrupt,  // a read returns the bytes with one of them changed
};

struct Fault {
    Op op;
    const char* device;
    int nth;  // the nth call of op on device, from 1
    Effect effect;
};

const char* OpName(Op op) {
    switch (op) {
    case Op::Open: return "open";
    case Op::Seek: return "seek";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Erase: return "erase";
    }
    return "?";
}

// Each partition is a memory file; the device calls reach it through a
// descriptor of its own, as the kernel's would.
class MemoryPartitions : public EnvDeviceCalls {
public:
    void Add(const std::string& device, const std::string& bytes) {
        UniqueFd fd(memfd_create("partition", MFD_CLOEXEC));
        ASSERT_TRUE(fd.ok());
        ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        parts_[device] = std::move(fd);
        sizes_[device] = bytes.size();
    }
    std::string Bytes(const std::string& device) const {
        std::string s(sizes_.at(device), '\0');
        EXPECT_EQ(pread(parts_.at(device).get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
        return s;
    }

    std::optional<Fault> fault;
    // Every call: "read /dev/mtd2 524288", in order.
    std::vector<std::string> calls;
    std::vector<int> openFlags;

    int Open(const char* path, int flags) override {
        openFlags.push_back(flags);
        if (Hit(Op::Open, path, 0) || parts_.count(path) == 0) {
            errno = ENOENT;
            return -1;
        }
        int fd = dup(parts_[path].get());
        names_[fd] = path;
        return fd;
    }
    off_t Seek(int fd, off_t offset) override {
        if (Hit(Op::Seek, names_[fd], offset)) {
            errno = EIO;
            return -1;
        }
        return EnvDeviceCalls::Seek(fd, offset);
    }
    ssize_t Read(int fd, void* buf, size_t len) override {
        std::optional<Effect> e = Hit(Op::Read, names_[fd], len);
        if (e == Effect::Fail) {
            errno = EIO;
            return -1;
        }
        if (e == Effect::Half) {
            len /= 2;
        }
        ssize_t n = EnvDeviceCalls::Read(fd, buf, len);
        if (e == Effect::Corrupt && n > 100) {
            static_cast<uint8_t*>(buf)[n / 2] ^= 0x10;
        }
        return n;
    }
    ssize_t Write(int fd, const void* buf, size_t len) override {
        std::optional<Effect> e = Hit(Op::Write, names_[fd], len);
        if (e == Effect::Fail) {
            errno = EIO;
            return -1;
        }
        ssize_t n = EnvDeviceCalls::Write(fd, buf, e == Effect::Half ? len / 2 : len);
        return e ? -1 : n;
    }
    // The kernel's answer on a device of this size: whole range erased, or
    // EINVAL past the end.
    int Erase(int fd, erase_info_user* request) override {
        const std::string device = names_[fd];
        std::optional<Effect> e = Hit(Op::Erase, device, request->length);
        if (e == Effect::Fail) {
            errno = EIO;
            return -1;
        }
        if (static_cast<uint64_t>(request->start) + request->length > sizes_[device]) {
            errno = EINVAL;
            return -1;
        }
        const size_t len = e == Effect::Half ? request->length / 2 : request->length;
        std::string ff(len, '\xff');
        EXPECT_EQ(pwrite(fd, ff.data(), ff.size(), request->start), static_cast<ssize_t>(len));
        if (e) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

private:
    std::optional<Effect> Hit(Op op, const std::string& device, off_t arg) {
        calls.push_back(std::string(OpName(op)) + " " + device + " " + std::to_string(arg));
        const int n = ++counts_[{op, device}];
        if (fault && fault->op == op && device == fault->device && fault->nth == n) {
            return fault->effect;
        }
        return std::nullopt;
    }

    std::map<std::string, UniqueFd> parts_;
    std::map<std::string, size_t> sizes_;
    std::map<int, std::string> names_;
    std::map<std::pair<Op, std::string>, int> counts_;
};

constexpr size_t kPartSize = 0x80000;

const std::vector<std::string> kEnvVars = {"bootdelay=1", "ipaddr=192.0.2.7",
                                           "serial#=QX7-0042", "bootargs=console=ttyS0 quiet"};
const std::vector<std::string> kBakVars = {"bootdelay=1", "ipaddr=192.0.2.7",
                                           "serial#=QX7-0042", "copy=backup"};

// What a partition holds afterwards.
enum class State {
    Old,      // as before
    New,      // first S bytes sealed over S, the rest as before
    Erased,   // first S bytes 0xFF
    HalfNew,  // first S/2 bytes of the new block, then 0xFF
};

std::string Expected(const std::string& before, State state, uint32_t size) {
    std::string s = before;
    switch (state) {
    case State::Old: break;
    case State::New: s.replace(0, size, Sealed(before, size).substr(0, size)); break;
    case State::Erased: s.replace(0, size, std::string(size, '\xff')); break;
    case State::HalfNew:
        s.replace(0, size, std::string(size, '\xff'));
        s.replace(0, size / 2, Sealed(before, size).substr(0, size / 2));
        break;
    }
    return s;
}

// ---- the rewrite: outcomes ------------------------------------------------------------

struct RewriteCase {
    const char* name;
    uint32_t size;
    std::optional<Fault> fault;
    int result;
    std::vector<std::string> messages;
    State env, bak;
    bool bakMissing = false;
    size_t envPartSize = kPartSize;
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

const std::string kEraseOld = "(0x0, 0x80000), lRet=-1\n";

const RewriteCase kRewriteCases[] = {
    {"OldSize", kEnvSizeOld, std::nullopt, 0, {}, State::New, State::New},
    {"NewSize", kEnvSizeNew, std::nullopt, 0, {}, State::New, State::New},
    {"EnvCannotBeOpened", kEnvSizeOld, Fault{Op::Open, kEnvDevice, 1, Effect::Fail}, -1,
     {"Failed to open /dev/mtd2\n"}, State::Old, State::Old},
    {"BakEnvMissing", kEnvSizeOld, std::nullopt, -1, {"BakEnv Failed to read flash\n"}, State::Old,
     State::Old, true},
    // A partition smaller than the block reads short: nothing is erased.
    {"EnvPartitionTooSmall", kEnvSizeOld, std::nullopt, -1, {"Env Failed to read flash\n"},
     State::Old, State::Old, false, 0x40000},
    {"EnvReadError", kEnvSizeOld, Fault{Op::Read, kEnvDevice, 1, Effect::Fail}, -1,
     {"Env Failed to read flash\n"}, State::Old, State::Old},
    {"BakEnvReadsShort", kEnvSizeOld, Fault{Op::Read, kBakEnvDevice, 1, Effect::Half}, -1,
     {"BakEnv Failed to read flash\n"}, State::Old, State::Old},
    {"SeekFails", kEnvSizeOld, Fault{Op::Seek, kEnvDevice, 1, Effect::Fail}, -1,
     {"Failed to opt file postion\n"}, State::Old, State::Old},
    {"EnvEraseFails", kEnvSizeOld, Fault{Op::Erase, kEnvDevice, 1, Effect::Fail}, -1,
     {"Env Failed to erase flash stFhEraseInfo " + kEraseOld}, State::Old, State::Old},
    {"EnvWriteFails", kEnvSizeOld, Fault{Op::Write, kEnvDevice, 1, Effect::Fail}, -1,
     {"Failed to wirte bakenv"}, State::Erased, State::Old},
    {"EnvWriteTorn", kEnvSizeNew, Fault{Op::Write, kEnvDevice, 1, Effect::Half}, -1,
     {"Failed to wirte bakenv"}, State::HalfNew, State::Old},
    // The backup is not touched until the environment reads back whole.
    {"EnvReadsBackWrong", kEnvSizeOld, Fault{Op::Read, kEnvDevice, 2, Effect::Corrupt}, -1,
     {"Env Failed to verify flash\n"}, State::New, State::Old},
    {"EnvReadsBackShort", kEnvSizeOld, Fault{Op::Read, kEnvDevice, 2, Effect::Half}, -1,
     {"Env Failed to verify flash\n"}, State::New, State::Old},
    {"BakEnvEraseFails", kEnvSizeOld, Fault{Op::Erase, kBakEnvDevice, 1, Effect::Fail}, -1,
     {"BakEnv Failed to erase flash stFhEraseInfo " + kEraseOld}, State::New, State::Old},
    {"BakEnvWriteFails", kEnvSizeOld, Fault{Op::Write, kBakEnvDevice, 1, Effect::Fail}, -1,
     {"Failed to wirte bakenv"}, State::New, State::Erased},
    {"BakEnvReadsBackWrong", kEnvSizeNew, Fault{Op::Read, kBakEnvDevice, 2, Effect::Corrupt}, -1,
     {"BakEnv Failed to verify flash\n"}, State::New, State::New},
};

class Rewrite : public testing::TestWithParam<RewriteCase> {
protected:
    void SetUp() override {
        const RewriteCase& c = GetParam();
        envBefore_ = EnvBlock(kEnvVars, kEnvSizeOld, kPartSize);
        envBefore_.resize(c.envPartSize);
        bakBefore_ = EnvBlock(kBakVars, kEnvSizeOld, kPartSize);
        parts_.Add(kEnvDevice, envBefore_);
        if (!c.bakMissing) {
            parts_.Add(kBakEnvDevice, bakBefore_);
        }
        parts_.fault = c.fault;
    }
    MemoryPartitions parts_;
    std::string envBefore_, bakBefore_;
};

TEST_P(Rewrite, LeavesTheBlocksAndSaysSo) {
    const RewriteCase& c = GetParam();
    const auto dir = ScratchDir();
    LogCapture log(dir / "update.log");
    OutputCapture out;
    const int r = RewriteEnvBlocks(c.size, parts_);
    out.Stop();

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(log.Messages(), c.messages);
    std::string console;
    for (const std::string& m : c.messages) {
        console += m;
    }
    EXPECT_EQ(out.Out(), console);
    EXPECT_TRUE(parts_.Bytes(kEnvDevice) == Expected(envBefore_, c.env, c.size)) << "environment";
    if (!c.bakMissing) {
        EXPECT_TRUE(parts_.Bytes(kBakEnvDevice) == Expected(bakBefore_, c.bak, c.size)) << "backup";
    }
    // Synchronous writes, so that a block is on flash when its write returns.
    for (int flags : parts_.openFlags) {
        EXPECT_EQ(flags & (O_RDWR | O_SYNC), O_RDWR | O_SYNC);
    }
}

INSTANTIATE_TEST_SUITE_P(Partitions, Rewrite, testing::ValuesIn(kRewriteCases), CaseName());

// Both blocks are read whole first, then one partition after the other is
// erased, written and read back, each in one call of S bytes.
TEST(RewriteOrder, BothReadThenOneCopyAtATime) {
    MemoryPartitions parts;
    parts.Add(kEnvDevice, EnvBlock(kEnvVars, kEnvSizeOld, kPartSize));
    parts.Add(kBakEnvDevice, EnvBlock(kBakVars, kEnvSizeOld, kPartSize));
    const auto dir = ScratchDir();
    OutputCapture out;
    ASSERT_EQ(RewriteEnvBlocks(kEnvSizeNew, parts), 0);
    const std::string s = std::to_string(kEnvSizeNew);
    EXPECT_EQ(parts.calls, (std::vector<std::string>{
                               "open /dev/mtd2 0", "open /dev/mtd7 0",
                               "seek /dev/mtd2 0", "read /dev/mtd2 " + s,
                               "seek /dev/mtd7 0", "read /dev/mtd7 " + s,
                               "seek /dev/mtd2 0", "erase /dev/mtd2 " + s,
                               "seek /dev/mtd2 0", "write /dev/mtd2 " + s,
                               "seek /dev/mtd2 0", "read /dev/mtd2 " + s,
                               "seek /dev/mtd7 0", "erase /dev/mtd7 " + s,
                               "seek /dev/mtd7 0", "write /dev/mtd7 " + s,
                               "seek /dev/mtd7 0", "read /dev/mtd7 " + s,
                           }));
}

// ---- the rewrite: a power cut at any moment ---------------------------------------------

struct CutCase {
    std::string name;
    uint32_t from, to;  // block size before and after
    Fault cut;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

std::vector<CutCase> CutCases() {
    struct Point {
        const char* name;
        Op op;
        const char* device;
        int nth;
    };
    // Everything the rewrite changes on flash, and the read-back after each
    // write (a cut there is a cut right after the write).
    const Point points[] = {
        {"EnvErase", Op::Erase, kEnvDevice, 1},   {"EnvWrite", Op::Write, kEnvDevice, 1},
        {"EnvWritten", Op::Read, kEnvDevice, 2},  {"BakErase", Op::Erase, kBakEnvDevice, 1},
        {"BakWrite", Op::Write, kBakEnvDevice, 1}, {"BakWritten", Op::Read, kBakEnvDevice, 2},
    };
    std::vector<CutCase> cases;
    for (auto [fromName, from, to] : {std::tuple{"Shrink", kEnvSizeOld, kEnvSizeNew},
                                      std::tuple{"Grow", kEnvSizeNew, kEnvSizeOld}}) {
        for (const Point& p : points) {
            for (auto [effName, eff] : {std::pair{"Before", Effect::Fail}, std::pair{"Midway", Effect::Half}}) {
                cases.push_back({std::string(fromName) + effName + p.name, from, to,
                                 {p.op, p.device, p.nth, eff}});
            }
        }
    }
    return cases;
}

class PowerCut : public testing::TestWithParam<CutCase> {};

// Whatever moment the power goes, one partition still holds a block with a
// valid CRC, over the old size or the new one, with all its variables.
TEST_P(PowerCut, OneValidBlockSurvives) {
    const CutCase& c = GetParam();
    MemoryPartitions parts;
    // The data beyond the smaller block: what a reader of the larger size
    // sees there (0xFF of erased flash, as a growing block leaves it).
    parts.Add(kEnvDevice, EnvBlock(kEnvVars, c.from, kPartSize, '\xff'));
    parts.Add(kBakEnvDevice, EnvBlock(kBakVars, c.from, kPartSize, '\xff'));
    parts.fault = c.cut;
    const auto dir = ScratchDir();
    OutputCapture out;
    EXPECT_NE(RewriteEnvBlocks(c.to, parts), 0);
    out.Stop();

    int valid = 0;
    for (auto [device, vars] : {std::pair{kEnvDevice, kEnvVars}, std::pair{kBakEnvDevice, kBakVars}}) {
        const std::string bytes = parts.Bytes(device);
        for (uint32_t size : {c.from, c.to}) {
            if (ValidOver(bytes, size)) {
                EXPECT_EQ(Variables(bytes, size), vars) << device << " over 0x" << std::hex << size;
                ++valid;
            }
        }
    }
    EXPECT_GE(valid, 1);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, PowerCut, testing::ValuesIn(CutCases()), CaseName());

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
    MemoryPartitions parts;
    const std::string ff(kPartSize, '\xff');
    parts.Add(kEnvDevice, ff);
    parts.Add(kBakEnvDevice, ff);
    const auto dir = ScratchDir();
    OutputCapture out;
    ASSERT_EQ(RewriteEnvBlocks(c.size, parts), 0);
    for (const char* device : {kEnvDevice, kBakEnvDevice}) {
        const std::string bytes = parts.Bytes(device);
        EXPECT_EQ(Le32(bytes), c.crc) << device;
        EXPECT_EQ(bytes.substr(4), ff.substr(4)) << device;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ErasedData, testing::ValuesIn(kErasedCases), CaseName());

}  // namespace
