// Checks that the VM tier gives flash tests what they rely on: real kernel
// MTD devices with the expected geometry, bad blocks, the mtd-utils write
// paths, a UBI volume, a NOR-like RAM device and a loop-backed eMMC
// partition, plus what the device sandbox needs (FUSE, namespaces).
//
// Runs inside the VM; tests/vm/CMakeLists.txt starts it with this setup:
//   --nand-chip 128 --nand 8,24,16,64 --nand-bad 9,40
//   --mtdram 4096:64 --ubi nand:3,2M,vol0 --emmc 5:8M
//   --link mtd0=mtdram --link mtd13=nand:1
// so the 128 MiB chip (1024 blocks of 128 KiB) is cut into mtd0 (8 blocks),
// mtd1 (24, chip block 9 bad), mtd2 (16, chip block 40 bad), mtd3 (64, UBI)
// and mtd4 (the rest); mtdram is mtd5. /dev/mtd0 is the mtdram device and
// /dev/mtd13 is mtd1; the kernel's names stay reachable under /dev/sim.
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"

namespace {

using testkit::RandomBytes;
using testkit::ProcessResult;
using testkit::ReadFile;
using testkit::RunProcess;

// The same block size turns up in three forms below: 131072 bytes, 128.0 KiB and hexadecimal
// 00020000.
constexpr uint32_t kNandBlock = 128 * 1024;
constexpr uint32_t kNandPage = 2048;
constexpr uint32_t kRamBlock = 64 * 1024;
constexpr uint32_t kRamSize = 4 * 1024 * 1024;
// The kernel's ENOTSUPP, which nandsim answers to MEMUNLOCK; it has no name
// in user space.
constexpr int kKernelEnotsupp = 524;

// Pads to the eight digits /proc/mtd uses: 8 blocks of 128 KiB give "00100000". The buffer has
// room for the 16 digits of the largest value and the final null.
std::string Hex8(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08" PRIx64, v);
    return buf;
}

// "Key:   value" lines of mtdinfo, by key.
std::map<std::string, std::string> ParseMtdinfo(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The first colon splits the line, so a value may hold colons itself. Lines without one,
        // such as the device name heading the output, are left out.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ', colon + 1);
        // A key with nothing but spaces after it is kept with an empty value, since substr() must
        // not be given npos as its start.
        fields[line.substr(0, colon)] = start == std::string::npos ? "" : line.substr(start);
    }
    return fields;
}

// Uses EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
// the caller gets a zeroed struct, or what the ioctl left in it, and the test goes on.
mtd_info_user MtdInfo(const std::string& dev) {
    mtd_info_user info{};
    UniqueFd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << dev << ": " << std::strerror(errno);
    if (fd.ok()) {
        EXPECT_EQ(ioctl(fd.get(), MEMGETINFO, &info), 0) << dev << ": " << std::strerror(errno);
    }
    return info;
}

// Reads at an absolute offset, leaving the descriptor's own position alone. An error or the end of
// the device gives a shorter string, which SameBytes then reports as a size difference.
std::string PreadBytes(int fd, size_t len, off_t off) {
    std::string data(len, '\0');
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, data.data() + done, len - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

// Equality of large byte strings without printing megabytes on failure.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    // Equal sizes are settled first, so the loop can index both strings with one counter.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << ", want " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            // A char may be signed; without the mask a byte 0xFF would print as ffffffff.
            return ::testing::AssertionFailure()
                   << "first difference at byte " << i << ": 0x" << std::hex
                   << (static_cast<unsigned>(got[i]) & 0xFF) << ", want 0x"
                   << (static_cast<unsigned>(want[i]) & 0xFF);
        }
    }
    return ::testing::AssertionSuccess();
}

// Flash reads as all ones after an erase, which is what the tests expect of untouched space.
std::string Erased(size_t n) { return std::string(n, '\xFF'); }

// A throw-away directory for the files a test hands to the tools.
class TempDir {
public:
    TempDir() {
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/vm-tier.XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made != nullptr) path_ = made;
    }
    ~TempDir() {
        // An empty path means no directory was made, and then nothing is removed. The result is
        // ignored, as a leftover in /tmp does not decide the test.
        if (!path_.empty()) (void)RunProcess({"rm", "-rf", path_});
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// --- geometry ------------------------------------------------------------------

struct NandPart {
    // Serves as the device name and, through testkit::CaseName, as the name of the test case, so
    // it may hold only characters gtest accepts there.
    const char* name;  // kernel name
    uint32_t blocks;
};

// One run per partition, comparing three views of it: the /proc/mtd text, the mtdinfo output and
// the MEMGETINFO ioctl.
class NandPartitionTest : public ::testing::TestWithParam<NandPart> {};

TEST_P(NandPartitionTest, ProcMtdMtdinfoAndMemgetinfoAgree) {
    const NandPart& p = GetParam();
    // Drops "mtd", leaving the number that the partition's title ends with.
    const std::string num = std::string(p.name).substr(3);
    const uint64_t size = uint64_t{p.blocks} * kNandBlock;

    // For mtd1, 24 blocks make 0x300000, so the line begins "mtd1: 00300000 00020000". The closing
    // line break makes the match cover the title to its end.
    const std::string want_line = std::string(p.name) + ": " + Hex8(size) + " 00020000 \"NAND simulator partition " +
                                  num + "\"\n";
    EXPECT_NE(ReadFile("/proc/mtd").find(want_line), std::string::npos) << "missing: " << want_line;

    // The /dev/sim path is needed because /dev/mtd0 is linked to another device.
    const ProcessResult r = RunProcess({"/usr/sbin/mtdinfo", "/dev/sim/" + std::string(p.name)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Looking up a missing key in the map yields an empty string, so a field mtdinfo did not print
    // fails its comparison instead of throwing.
    auto fields = ParseMtdinfo(r.out);
    EXPECT_EQ(fields["Type"], "nand");
    EXPECT_EQ(fields["Eraseblock size"], "131072 bytes, 128.0 KiB");
    // The value goes on after the count, so only its first word is compared.
    EXPECT_EQ(fields["Amount of eraseblocks"].substr(0, fields["Amount of eraseblocks"].find(' ')),
              std::to_string(p.blocks));
    EXPECT_EQ(fields["Minimum input/output unit size"], "2048 bytes");
    EXPECT_EQ(fields["OOB size"], "64 bytes");

    const mtd_info_user info = MtdInfo("/dev/sim/" + std::string(p.name));
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.erasesize, kNandBlock);
    EXPECT_EQ(info.writesize, kNandPage);
    EXPECT_EQ(info.oobsize, 64u);
}

// The first four partitions take 8 + 24 + 16 + 64 = 112 blocks, which leaves 912 of the chip's
// 1024 for mtd4.
constexpr NandPart kNandParts[] = {
    {"mtd0", 8}, {"mtd1", 24}, {"mtd2", 16}, {"mtd3", 64}, {"mtd4", 1024 - 112},
};

INSTANTIATE_TEST_SUITE_P(Parts, NandPartitionTest, ::testing::ValuesIn(kNandParts),
                         testkit::CaseName());

TEST(FixedNames, LinkedNodesReachTheChosenDevices) {
    // /dev/mtd0 was replaced by the RAM device, /dev/mtd13 added for mtd1.
    EXPECT_EQ(MtdInfo("/dev/mtd0").type, MTD_RAM);
    EXPECT_EQ(MtdInfo("/dev/sim/mtd0").type, MTD_NANDFLASH);
    EXPECT_EQ(MtdInfo("/dev/mtd13").size, 24u * kNandBlock);

    struct stat st {};
    ASSERT_EQ(stat("/dev/mtd13", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Linux gives MTD character devices major 90, with minor 2n for mtdN and 2n + 1 for its
    // read-only node. mtd1 therefore has 2 and 3.
    EXPECT_EQ(major(st.st_rdev), 90u);
    EXPECT_EQ(minor(st.st_rdev), 2u);  // mtd1
    ASSERT_EQ(stat("/dev/mtd13ro", &st), 0);
    EXPECT_EQ(minor(st.st_rdev), 3u);

    const ProcessResult r = RunProcess({"/usr/sbin/mtdinfo", "/dev/mtd0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // mtdinfo heads its output with the kernel's name for the device, not the path it was given,
    // so the link shows up as mtd5.
    EXPECT_EQ(r.out.substr(0, 5), "mtd5\n");
}

// --- bad blocks --------------------------------------------------------------

struct BadBlockCase {
    const char* name;
    const char* dev;
    int64_t offset;
    // The ioctl's own result: 1 for a bad block, 0 for a good one, -1 for an error. A failed call
    // thus matches no row.
    int want;
};

class BadBlockTest : public ::testing::TestWithParam<BadBlockCase> {};

TEST_P(BadBlockTest, MemgetbadblockReportsChipBlocks) {
    const BadBlockCase& c = GetParam();
    UniqueFd fd(open(c.dev, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << c.dev << ": " << std::strerror(errno);
    loff_t off = c.offset;
    EXPECT_EQ(ioctl(fd.get(), MEMGETBADBLOCK, &off), c.want) << std::strerror(errno);
}

// Offsets count from the start of the partition. mtd1 starts at chip block 8, so chip block 9 is
// its block 1, at 0x20000. mtd2 starts at chip block 32, so chip block 40 is its block 8, at 8 *
// 0x20000 = 0x100000. The good neighbours would expose a mapping that is off by one.
constexpr BadBlockCase kBadBlockCases[] = {
    {"Mtd1Block0Good", "/dev/mtd13", 0, 0},
    {"Mtd1Block1IsChipBlock9", "/dev/mtd13", 0x20000, 1},
    {"Mtd1Block2Good", "/dev/mtd13", 0x40000, 0},
    {"Mtd2Block7Good", "/dev/sim/mtd2", 0xE0000, 0},
    {"Mtd2Block8IsChipBlock40", "/dev/sim/mtd2", 0x100000, 1},
    {"RamDeviceHasNone", "/dev/mtd0", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Blocks, BadBlockTest, ::testing::ValuesIn(kBadBlockCases),
                         testkit::CaseName());

TEST(BadBlocks, EraseOfABadBlockFails) {
    UniqueFd fd(open("/dev/mtd13", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    // Start and length of block 1 of mtd1, the bad one. The descriptor is open for writing, which
    // MEMERASE demands, so the expected EIO comes from the block and not from missing access.
    erase_info_user e{0x20000, kNandBlock};
    EXPECT_EQ(ioctl(fd.get(), MEMERASE, &e), -1);
    EXPECT_EQ(errno, EIO);
}

// --- NAND writes through mtd-utils ----------------------------------------------

TEST(NandWrite, NandwriteSkipsTheBadBlockAndReadsBack) {
    TempDir tmp;
    // 300000 bytes are two blocks of 131072 and 37856 more. The image thus has to cross the bad
    // block, and it ends inside a page: 18 full pages and 992 bytes.
    const std::string data = RandomBytes(300000, 7);
    ASSERT_TRUE(testkit::WriteFile(tmp.File("image"), data));

    // Start 0 and count 0 erase the whole partition. This has to precede the write, because
    // programming NAND can only clear bits.
    ProcessResult r = RunProcess({"/usr/sbin/flash_erase", "/dev/mtd13", "0", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Skipping bad block at 00020000"), std::string::npos) << r.out;

    // The -p option pads the last page, needed as the image is not a multiple of 2048 bytes.
    r = RunProcess({"/usr/sbin/nandwrite", "-p", "/dev/mtd13", tmp.File("image")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Bad block at 20000, 1 block(s) will be skipped"), std::string::npos) << r.err;

    // Physical layout: block 0, (block 1 bad), blocks 2 and 3; the last page
    // padded with 0xFF, the rest of the partition still erased.
    UniqueFd fd(open("/dev/mtd13", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(SameBytes(PreadBytes(fd.get(), kNandBlock, 0), data.substr(0, kNandBlock)));
    EXPECT_TRUE(SameBytes(PreadBytes(fd.get(), kNandBlock, 2 * kNandBlock), data.substr(kNandBlock, kNandBlock)));
    // 37856 bytes of image in block 3, so the remaining 93216 of that block must read as 0xFF.
    const size_t tail = data.size() - 2 * kNandBlock;
    EXPECT_TRUE(SameBytes(PreadBytes(fd.get(), kNandBlock, 3 * kNandBlock),
                          data.substr(2 * kNandBlock) + Erased(kNandBlock - tail)));
    // Blocks 4 to 23, the last 20 of the partition's 24.
    EXPECT_TRUE(SameBytes(PreadBytes(fd.get(), 20 * kNandBlock, 4 * kNandBlock), Erased(20 * kNandBlock)));

    // nanddump skips the bad block, giving the image back contiguous.
    r = RunProcess({"/usr/sbin/nanddump", "--bb=skipbad", "-l", std::to_string(3 * kNandBlock), "-f", tmp.File("dump"),
                    "/dev/mtd13"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Three good blocks hold 393216 bytes: the 300000 of the image and 93216 of 0xFF.
    EXPECT_TRUE(SameBytes(ReadFile(tmp.File("dump")), data + Erased(3 * kNandBlock - data.size())));
}

// --- UBI ---------------------------------------------------------------------------

TEST(Ubi, UbiupdatevolWritesTheRegionOfThePackage) {
    TempDir tmp;
    // Longer than the region at both ends: bytes 1000 to 200999 are written, so a wrong start or
    // length would bring in other data.
    const std::string package = RandomBytes(250000, 11);
    ASSERT_TRUE(testkit::WriteFile(tmp.File("package"), package));

    // The form the component writer uses: region of the package by --skip/-s.
    const ProcessResult r =
        RunProcess({"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "1000", "-s", "200000", tmp.File("package")});
    ASSERT_EQ(r.status, 0) << r.err;

    // sysfs ends its values with a line break, hence the "\n" here and in the size comparison
    // below.
    EXPECT_EQ(ReadFile("/sys/class/ubi/ubi0_0/name"), "vol0\n");
    // A dynamic volume reads back whole: the region, then unwritten space.
    const std::string volume = ReadFile("/dev/ubi0_0");
    ASSERT_EQ(std::to_string(volume.size()) + "\n", ReadFile("/sys/class/ubi/ubi0_0/data_bytes"));
    // UBI rounds a volume up to whole logical eraseblocks, so it may exceed the 2 MiB asked for.
    // ASSERT stops the test before the substr() calls if the volume came back short.
    ASSERT_GE(volume.size(), size_t{2 * 1024 * 1024});
    EXPECT_TRUE(SameBytes(volume.substr(0, 200000), package.substr(1000, 200000)));
    EXPECT_TRUE(SameBytes(volume.substr(200000), Erased(volume.size() - 200000)));
}

// --- the NOR-like RAM device --------------------------------------------------

TEST(Mtdram, GeometryAndAnUnalignedWriteAfterErase) {
    // Gives "mtd5: 00400000 00010000" and the title.
    const std::string want_line = "mtd5: " + Hex8(kRamSize) + " " + Hex8(kRamBlock) + " \"mtdram test device\"\n";
    EXPECT_NE(ReadFile("/proc/mtd").find(want_line), std::string::npos) << ReadFile("/proc/mtd");

    const mtd_info_user info = MtdInfo("/dev/mtd0");
    EXPECT_EQ(info.type, MTD_RAM);
    EXPECT_EQ(info.size, kRamSize);
    EXPECT_EQ(info.erasesize, kRamBlock);
    // A write unit of one byte is what permits the write at an odd offset below.
    EXPECT_EQ(info.writesize, 1u);

    UniqueFd fd(open("/dev/mtd0", O_RDWR | O_SYNC | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    // Erases the second block only, bytes 65536 to 131071.
    erase_info_user e{kRamBlock, kRamBlock};
    ASSERT_EQ(ioctl(fd.get(), MEMERASE, &e), 0) << std::strerror(errno);
    const std::string data = RandomBytes(1000, 3);
    ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), kRamBlock + 5), static_cast<ssize_t>(data.size()));
    // Reads the whole block back: 5 erased bytes, the 1000 written, then 64531 erased ones, so a
    // write that touched its surroundings would show.
    EXPECT_TRUE(SameBytes(PreadBytes(fd.get(), kRamBlock, kRamBlock), Erased(5) + data + Erased(kRamBlock - 1005)));
}

struct UnlockCase {
    const char* name;
    const char* dev;
    int want_errno;
};

class UnlockTest : public ::testing::TestWithParam<UnlockCase> {};

TEST_P(UnlockTest, MemunlockIsRefusedAsOnTheDevice) {
    const UnlockCase& c = GetParam();
    UniqueFd fd(open(c.dev, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    // Called ahead of the ioctl, so that its own system calls cannot change the errno checked at
    // the end.
    const mtd_info_user info = MtdInfo(c.dev);
    // The range is the entire device, from 0 to the size just read.
    erase_info_user e{0, info.size};
    EXPECT_EQ(ioctl(fd.get(), MEMUNLOCK, &e), -1);
    EXPECT_EQ(errno, c.want_errno);
}

// Both drivers refuse the request but with different error numbers, so each row carries its own.
constexpr UnlockCase kUnlockCases[] = {
    {"Mtdram", "/dev/mtd0", EOPNOTSUPP},
    {"Nandsim", "/dev/mtd13", kKernelEnotsupp},
};

INSTANTIATE_TEST_SUITE_P(Devices, UnlockTest, ::testing::ValuesIn(kUnlockCases),
                         testkit::CaseName());

// --- eMMC ----------------------------------------------------------------------------

TEST(Emmc, LoopPartitionTakesTheWritersDdCommand) {
    struct stat st {};
    ASSERT_EQ(stat("/dev/mmcblk0p5", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    UniqueFd fd(open("/dev/mmcblk0p5", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    uint64_t bytes = 0;
    ASSERT_EQ(ioctl(fd.get(), BLKGETSIZE64, &bytes), 0);
    // BLKGETSIZE64 counts in bytes, so 8 MiB is expected as 8388608.
    EXPECT_EQ(bytes, 8u * 1024 * 1024);

    TempDir tmp;
    // 3146505 bytes, deliberately no multiple of the 1 MiB block: dd has to finish with a partial
    // one.
    const std::string package = RandomBytes(3 * 1024 * 1024 + 777, 5);
    ASSERT_TRUE(testkit::WriteFile(tmp.File("package"), package));
    // The eMMC writer's command shape, through the shell as it runs it.
    const std::string cmd =
        "dd if=" + tmp.File("package") + " of=/dev/mmcblk0p5  bs=1M count=8 skip=4096 iflag=skip_bytes ";
    const ProcessResult r = RunProcess({"/bin/sh", "-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;

    // skip_bytes makes skip=4096 a count of bytes, not of 1 MiB blocks. The package from byte 4096
    // on, 3142409 bytes, therefore lands at the start of the partition; count=8 is only an upper
    // limit, as the input ends first.
    const std::string written = package.substr(4096);
    const std::string got = ReadFile("/dev/mmcblk0p5");
    ASSERT_EQ(got.size(), 8u * 1024 * 1024);
    EXPECT_TRUE(SameBytes(got.substr(0, written.size()), written));
    // Expects zeros behind the written data, which holds only if nothing has filled that part of
    // the partition before this test.
    EXPECT_TRUE(SameBytes(got.substr(written.size()), std::string(got.size() - written.size(), '\0')));
}

// --- what the device sandbox needs --------------------------------------------

TEST(Sandbox, FuseAndLoopNodesExist) {
    struct stat st {};
    ASSERT_EQ(stat("/dev/fuse", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Linux reserves character device 10:229 for FUSE.
    EXPECT_EQ(major(st.st_rdev), 10u);
    EXPECT_EQ(minor(st.st_rdev), 229u);
    // The tab before and the line break after keep fuseblk and fusectl from matching.
    EXPECT_NE(ReadFile("/proc/filesystems").find("\tfuse\n"), std::string::npos);
    EXPECT_EQ(stat("/dev/loop-control", &st), 0);
}

TEST(Sandbox, MountAndPidNamespacesWork) {
    // The namespaces are changed in a child, so the test process keeps its own. The children leave
    // by _exit(), which skips the exit handlers and stream buffers inherited from it, and each
    // failing step has its own code, from 10 to 16.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new PID namespace takes in only children created afterwards, not the caller, which is
        // why a second fork follows.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(10);
        // Must come before the tmpfs mount: with shared propagation that mount would also appear
        // outside.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
        const pid_t inner = fork();
        if (inner < 0) _exit(12);
        if (inner == 0) {
            // Process 1 of the new namespace, with a mount only it sees.
            if (getpid() != 1) _exit(13);
            if (mount("none", "/mnt", "tmpfs", 0, nullptr) != 0) _exit(14);
            _exit(0);
        }
        int status = 0;
        if (waitpid(inner, &status, 0) != inner) _exit(15);
        // Hands the inner process's code on to the test; 16 stands for an inner process that did
        // not exit normally.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 16);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code below has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The tmpfs stayed inside the namespace.
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /mnt tmpfs "), std::string::npos);
}

}  // namespace
