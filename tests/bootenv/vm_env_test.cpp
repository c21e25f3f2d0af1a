// Whole update runs that name u-boot, on real kernel flash: the environment
// blocks are made by mkenvimage and read back by fw_printenv (the boot
// loader's own host tools), the updater's calls on the partitions are traced
// by strace, which also kills it at chosen calls as a power cut would.
//
// Runs in the VM tier, outside the device sandbox: it starts the sandbox for
// each run of the updater itself, with the guest's flash nodes bound in at
// their names (devsim --flash-nodes). tests/bootenv/CMakeLists.txt starts it
// with
//   --nand-chip 128 --nand 4,4,4,4,4,4,4,4
// so /dev/mtd0 to /dev/mtd7 are NAND partitions of four 128 KiB blocks.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>  // after sys/ioctl.h, whose macros it uses
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "devroot.h"
#include "e2e_support.h"
#include "nvram_test_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

using nvramtest::Le32;
using nvramtest::Sealed;
using nvramtest::ZlibCrc;
using testkit::CaseName;

constexpr char kEnv[] = "/dev/mtd2";
constexpr char kBak[] = "/dev/mtd7";
constexpr uint32_t kPart = 0x80000;
constexpr uint32_t kOld = 0x80000;
constexpr uint32_t kNew = 0x20000;
constexpr uint32_t kEraseBlock = 0x20000;

const std::vector<std::string> kEnvVars = {"bootdelay=3", "ipaddr=192.0.2.7", "serial#=QX7-0042",
                                           "bootargs=console=ttyS0,115200 root=/dev/mtdblock5"};
const std::vector<std::string> kBakVars = {"bootdelay=3", "ipaddr=192.0.2.7", "serial#=QX7-0042",
                                           "copy=backup"};

std::string Scratch() {
    const std::string dir = "/tmp/bootenv-vm/" + testkit::CurrentTestName();
    testkit::MakeFreshDir(dir);
    return dir;
}

std::string Hex(uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// ---- the partitions ------------------------------------------------------------------

// Erases the whole partition and writes bytes from its start.
void Flash(const char* dev, const std::string& bytes) {
    UniqueFd fd(open(dev, O_RDWR | O_SYNC | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << dev;
    erase_info_user e{0, kPart};
    ASSERT_EQ(ioctl(fd.get(), MEMERASE, &e), 0) << dev;
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << dev;
}

// Writes bytes at the start of a partition without erasing it first.
void Program(const char* dev, const std::string& bytes) {
    UniqueFd fd(open(dev, O_WRONLY | O_SYNC | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << dev;
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << dev;
}

std::string Bytes(const char* dev) {
    std::string s(kPart, '\0');
    UniqueFd fd(open(dev, O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << dev;
    EXPECT_EQ(pread(fd.get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size())) << dev;
    return s;
}

// The block mkenvimage makes of the variables for a partition of size bytes.
std::string MakeEnvImage(const std::string& dir, const std::vector<std::string>& vars, uint32_t size) {
    std::string list;
    for (const std::string& v : vars) {
        list += v + "\n";
    }
    const std::string in = dir + "/vars.txt";
    const std::string out = dir + "/env.bin";
    testkit::WriteFile(in, list);
    const testkit::ProcessResult r = testkit::RunProcess({"mkenvimage", "-s", Hex(size), "-o", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string image = testkit::ReadFile(out);
    EXPECT_EQ(image.size(), size);
    return image;
}

struct Printed {
    int status;
    std::vector<std::string> vars;  // sorted, as fw_printenv lists them
    std::string err;
};

// fw_printenv on one partition with a block of size bytes.
Printed PrintEnv(const char* dev, uint32_t size) {
    const std::string config = "/tmp/bootenv-vm/fw_env-" + std::string(dev + 5) + "-" + Hex(size);
    testkit::WriteFile(config, std::string(dev) + " 0x0 " + Hex(size) + " " + Hex(kEraseBlock) + "\n");
    const testkit::ProcessResult r = testkit::RunProcess({"fw_printenv", "-c", config});
    return {r.status, testkit::Lines(r.out), r.err};
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- the updater -------------------------------------------------------------------------

struct Versions {
    const char* installedInner;
    const char* installedPub;
    const char* packagePub;
    const char* ubootRev;
};

// The loader on the device sees the boot environment in a new place from
// package 22 P15 on; revision 57 loaders still use the old size.
constexpr Versions kShrink = {"KQLTV700R013B03", "B0122P01", "B0122P15", "UB57\n"};
constexpr Versions kGrow = {"MQLTV700R011B11", "B0121P01", "B0121P05", "UB58\n"};
constexpr Versions kInLine = {"KQLTV700R013B03", "B0122P01", "B0122P15", "UB58\n"};

// Runs "update -local /mnt/usb u-boot -wait [-check]" under strace in the
// device sandbox, tracing the calls on the two partitions; injections of
// strace ("inject=write:signal=SIGKILL:when=1") come in inject.
devroot::RunResult RunUpdate(devroot::DeviceRoot& root, const Versions& v, bool check,
                             const std::string& inject = "") {
    e2e::PrepareDevice(root, {.installedInner = v.installedInner,
                              .installedPub = v.installedPub,
                              .ubootRev = v.ubootRev});
    const std::string package = e2e::MakePackage(root, {.pub = v.packagePub});
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(package));
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-y", "-s", "0", "-o", "/tmp/strace.txt",
                                     "-P", kEnv, "-P", kBak};
    if (!inject.empty()) {
        argv.insert(argv.end(), {"-e", inject});
    }
    argv.insert(argv.end(), {"/usr/sbin/update", "-local", "/mnt/usb", "u-boot", "-wait"});
    if (check) {
        argv.push_back("-check");
    }
    devroot::RunOptions options;
    options.devsimArgs = {"--flash-nodes", "--bind", "/usr/bin/strace"};
    options.timeoutSec = 300;
    return root.Run(argv, options);
}

// The traced calls on the partitions, one line each: "read /dev/mtd2 131072 = 131072",
// "openat /dev/mtd7 O_RDWR|O_SYNC|O_CLOEXEC", "ioctl /dev/mtd2 MEMERASE,
// {start=0, length=0x20000} = 0", "lseek /dev/mtd2 0, SEEK_SET = 0".
std::vector<std::string> PartitionCalls(const std::string& trace) {
    static const std::regex kCall(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
    static const std::regex kFd(R"(^\d+<(/dev/mtd\d)>(?:, (.*))?$)");
    static const std::regex kOpen(R"re(^[^,]*, "(/dev/mtd\d)", ([A-Z_|]+).*$)re");
    std::vector<std::string> calls;
    for (const std::string& line : testkit::Lines(trace)) {
        std::smatch m, a;
        if (!std::regex_match(line, m, kCall)) {
            continue;
        }
        const std::string name = m[1], args = m[2], ret = m[3];
        if (name == "openat" && std::regex_match(args, a, kOpen)) {
            // Which descriptor it gets is the process's business.
            calls.push_back("openat " + a[1].str() + " " + a[2].str() + (ret[0] == '-' ? " = " + ret : ""));
            continue;
        }
        if (!std::regex_match(args, a, kFd)) {
            continue;
        }
        std::string rest = a[2];
        // strace may name other requests of the same number beside it.
        static const std::regex kEraseName(R"(^[^,]*\bMEMERASE,)");
        rest = std::regex_replace(rest, kEraseName, "MEMERASE,");
        if (name == "read" || name == "write") {
            // The data (cut to "" by -s 0), then the count.
            rest = rest.substr(rest.rfind(", ") + 2);
        }
        calls.push_back(name + " " + a[1].str() + (rest.empty() ? "" : " " + rest) + " = " + ret);
    }
    return calls;
}

// The calls of a whole rewrite with a block of size bytes: both read whole,
// then each erased, written and read back, each in one call of size bytes.
// A 32-bit process (the armhf build) opens and seeks with 64-bit offsets:
// O_LARGEFILE and _llseek, which strace shows; a 64-bit one needs neither.
constexpr bool k32BitProcess = sizeof(long) == 4;
const std::string kOpenFlags = k32BitProcess ? "O_RDWR|O_SYNC|O_LARGEFILE|O_CLOEXEC" : "O_RDWR|O_SYNC|O_CLOEXEC";

std::string SeekToStart(const std::string& dev) {
    return k32BitProcess ? "_llseek " + dev + " 0, [0], SEEK_SET = 0" : "lseek " + dev + " 0, SEEK_SET = 0";
}

std::vector<std::string> RewriteCalls(uint32_t size) {
    const std::string s = std::to_string(size);
    std::vector<std::string> calls = {
        "openat /dev/mtd2 " + kOpenFlags,
        "openat /dev/mtd7 " + kOpenFlags,
    };
    for (const char* dev : {kEnv, kBak}) {
        calls.push_back(SeekToStart(dev));
        calls.push_back(std::string("read ") + dev + " " + s + " = " + s);
    }
    for (const char* dev : {kEnv, kBak}) {
        const std::string d = dev;
        calls.insert(calls.end(), {
            SeekToStart(d),
            "ioctl " + d + " MEMERASE, {start=0, length=" + Hex(size) + "} = 0",
            SeekToStart(d),
            "write " + d + " " + s + " = " + s,
            SeekToStart(d),
            "read " + d + " " + s + " = " + s,
        });
    }
    calls.insert(calls.end(), {"close /dev/mtd7 = 0", "close /dev/mtd2 = 0"});
    return calls;
}

// ---- update runs ---------------------------------------------------------------------------

struct RunCase {
    const char* name;
    uint32_t from;  // mkenvimage -s
    Versions versions;
    bool check;
    std::vector<std::string> console;  // in this order among the console lines
    uint32_t to;                       // the block size afterwards; 0: untouched
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

const RunCase kRunCases[] = {
    {"ShrinkTo128K", kOld, kShrink, false,
     {"Local need to update env", "", "success to update envcrc bakenvcrc. "}, kNew},
    {"GrowTo512K", kNew, kGrow, false,
     {"Image need to update env", "", "success to update envcrc bakenvcrc. "}, kOld},
    // Verify only: says why, writes nothing.
    {"CheckOnlyWritesNothing", kOld, kShrink, true, {"Local need to update env"}, 0},
    {"LoaderInLine", kOld, kInLine, false, {"", "no need to update envcrc bakenvcrc. "}, 0},
};

class UpdateRun : public testing::TestWithParam<RunCase> {};

TEST_P(UpdateRun, BothCopiesReadByTheBootLoadersTools) {
    const RunCase& c = GetParam();
    const std::string dir = Scratch();
    ASSERT_NO_FATAL_FAILURE(Flash(kEnv, MakeEnvImage(dir, kEnvVars, c.from)));
    ASSERT_NO_FATAL_FAILURE(Flash(kBak, MakeEnvImage(dir, kBakVars, c.from)));
    const std::string envBefore = Bytes(kEnv);
    const std::string bakBefore = Bytes(kBak);

    devroot::DeviceRoot root;
    const devroot::RunResult r = RunUpdate(root, c.versions, c.check);
    e2e::ExpectConsoleLines(r.out, c.console);
    const std::vector<std::string> calls = PartitionCalls(root.ReadFile("/tmp/strace.txt").value_or(""));

    if (c.to == 0) {
        EXPECT_EQ(r.out.find("success to update envcrc"), std::string::npos) << r.out;
        EXPECT_TRUE(Bytes(kEnv) == envBefore);
        EXPECT_TRUE(Bytes(kBak) == bakBefore);
        EXPECT_EQ(calls, std::vector<std::string>{});
        if (c.check) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    EXPECT_EQ(calls, RewriteCalls(c.to));
    for (auto [dev, before, vars] :
         {std::tuple{kEnv, envBefore, kEnvVars}, std::tuple{kBak, bakBefore, kBakVars}}) {
        EXPECT_TRUE(Bytes(dev) == Sealed(before, c.to)) << dev;
        const Printed now = PrintEnv(dev, c.to);
        EXPECT_EQ(now.status, 0) << dev << ": " << now.err;
        EXPECT_EQ(now.vars, Sorted(vars)) << dev;
        // The old size no longer reads.
        EXPECT_NE(PrintEnv(dev, c.from).status, 0) << dev;
    }
}

INSTANTIATE_TEST_SUITE_P(UBoot, UpdateRun, testing::ValuesIn(kRunCases), CaseName());

// A data area of erased flash gets the CRC of S-4 bytes 0xFF, which the boot
// loader's reader accepts.
TEST(ErasedEnvironment, GetsTheCrcOfTheFFBytes) {
    ASSERT_NO_FATAL_FAILURE(Flash(kEnv, ""));
    ASSERT_NO_FATAL_FAILURE(Flash(kBak, ""));
    devroot::DeviceRoot root;
    const devroot::RunResult r = RunUpdate(root, kShrink, false);
    e2e::ExpectConsoleLines(r.out, {"success to update envcrc bakenvcrc. "});
    const uint32_t crc = ZlibCrc(std::string(kNew - 4, '\xff'));
    EXPECT_EQ(crc, 0x619d86dbu);
    for (const char* dev : {kEnv, kBak}) {
        const std::string bytes = Bytes(dev);
        EXPECT_EQ(Le32(bytes), crc) << dev;
        EXPECT_TRUE(bytes.substr(4) == std::string(kPart - 4, '\xff')) << dev;
        const Printed p = PrintEnv(dev, kNew);
        EXPECT_EQ(p.status, 0) << dev << ": " << p.err;
        EXPECT_EQ(p.err, "") << dev;
    }
}

// ---- power cuts ------------------------------------------------------------------------------

// What a partition holds when the updater is killed (first S bytes).
enum class State {
    Old,     // the block made by mkenvimage
    Erased,  // 0xFF
    Torn,    // the first half of the new block, then 0xFF
    New,     // the block sealed over the new size
};

struct CutCase {
    const char* name;
    const char* inject;
    // A write in the middle when it is cut: its first half reaches the
    // partition (laid there by the test after the kill at its start).
    const char* torn;
    State env, bak;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The rewrite's reads are the two whole reads, then a read-back after each
// write; its writes are the two blocks.
const CutCase kCutCases[] = {
    {"AfterFirstErase", "inject=write:signal=SIGKILL:when=1", nullptr, State::Erased, State::Old},
    {"InFirstWrite", "inject=write:signal=SIGKILL:when=1", kEnv, State::Torn, State::Old},
    {"AfterFirstWrite", "inject=read:signal=SIGKILL:when=3", nullptr, State::New, State::Old},
    {"AfterSecondErase", "inject=write:signal=SIGKILL:when=2", nullptr, State::New, State::Erased},
    {"InSecondWrite", "inject=write:signal=SIGKILL:when=2", kBak, State::New, State::Torn},
};

std::string InState(const std::string& before, State s, uint32_t size) {
    std::string bytes = before;
    const std::string sealed = Sealed(before, size);
    switch (s) {
    case State::Old: break;
    case State::Erased: bytes.replace(0, size, std::string(size, '\xff')); break;
    case State::Torn:
        bytes.replace(0, size, std::string(size, '\xff'));
        bytes.replace(0, size / 2, sealed.substr(0, size / 2));
        break;
    case State::New: bytes = sealed; break;
    }
    return bytes;
}

class PowerCut : public testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, OneCopyStillReads) {
    const CutCase& c = GetParam();
    const std::string dir = Scratch();
    ASSERT_NO_FATAL_FAILURE(Flash(kEnv, MakeEnvImage(dir, kEnvVars, kOld)));
    ASSERT_NO_FATAL_FAILURE(Flash(kBak, MakeEnvImage(dir, kBakVars, kOld)));
    const std::string envBefore = Bytes(kEnv);
    const std::string bakBefore = Bytes(kBak);

    devroot::DeviceRoot root;
    const devroot::RunResult r = RunUpdate(root, kShrink, false, c.inject);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    EXPECT_EQ(r.out.find("success to update envcrc"), std::string::npos) << r.out;
    if (c.torn != nullptr) {
        const std::string& before = c.torn == std::string(kEnv) ? envBefore : bakBefore;
        ASSERT_NO_FATAL_FAILURE(Program(c.torn, Sealed(before, kNew).substr(0, kNew / 2)));
    }
    EXPECT_TRUE(Bytes(kEnv) == InState(envBefore, c.env, kNew)) << "environment";
    EXPECT_TRUE(Bytes(kBak) == InState(bakBefore, c.bak, kNew)) << "backup";

    // The boot loader finds its variables in one copy at least, with the
    // old block size or the new one.
    std::vector<std::string> readable;
    for (auto [dev, vars] : {std::pair{kEnv, kEnvVars}, std::pair{kBak, kBakVars}}) {
        for (uint32_t size : {kOld, kNew}) {
            const Printed p = PrintEnv(dev, size);
            if (p.status == 0) {
                EXPECT_EQ(p.vars, Sorted(vars)) << dev << " " << Hex(size);
                readable.push_back(std::string(dev) + " " + Hex(size));
            }
        }
    }
    EXPECT_FALSE(readable.empty());
}

INSTANTIATE_TEST_SUITE_P(Rewrite, PowerCut, testing::ValuesIn(kCutCases), CaseName());

}  // namespace
