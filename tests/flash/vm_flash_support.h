// Support for the flash tests of the VM tier. They run inside the device
// sandbox in a VM whose kernel simulates the flash (nandsim, mtdram, UBI,
// loop-backed eMMC); the guest's device nodes are bound into the sandbox at
// the device's own names (devsim --flash-nodes). Here: the flash as the
// kernel shows it (geometry, bad blocks, bytes), the stand-ins' records, a
// package laid out from sub-images, and the installed updater.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "board_profile.h"
#include "flash/layout.h"
#include "flash/mtd.h"
#include "common/unique_fd.h"
#include "flash/writer.h"
#include "system_double.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"

namespace vmflash {

using testkit::RandomBytes;
using testkit::ReadFile;

// The stand-ins' state in the sandbox.
inline constexpr char kCallsLog[] = "/.devsim/calls.log";
inline constexpr char kFailDir[] = "/.devsim/fail/";

// ---- the flash as the kernel shows it ------------------------------------------

inline mtd_info_user MtdInfo(const std::string& dev) {
    mtd_info_user info{};
    UniqueFd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << dev << ": " << strerror(errno);
    if (fd.ok()) {
        EXPECT_EQ(ioctl(fd.get(), MEMGETINFO, &info), 0) << dev << ": " << strerror(errno);
    }
    return info;
}

// Offsets of the blocks the driver calls bad.
inline std::set<uint32_t> BadBlocks(const std::string& dev) {
    std::set<uint32_t> bad;
    const mtd_info_user info = MtdInfo(dev);
    UniqueFd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    for (uint32_t off = 0; fd.ok() && info.erasesize != 0 && off < info.size;
         off += info.erasesize) {
        int64_t pos = off;
        if (ioctl(fd.get(), MEMGETBADBLOCK, &pos) > 0) {
            bad.insert(off);
        }
    }
    return bad;
}

inline std::string ReadAt(const std::string& dev, uint64_t offset, size_t length) {
    std::string data(length, '\0');
    UniqueFd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    size_t done = 0;
    while (fd.ok() && done < length) {
        ssize_t n = pread(fd.get(), data.data() + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

// The good blocks of an MTD device one after another: what a reader that
// skips bad blocks gets, and where a NAND writer puts its data.
inline std::string GoodBlocks(const std::string& dev) {
    const mtd_info_user info = MtdInfo(dev);
    const std::set<uint32_t> bad = BadBlocks(dev);
    std::string data;
    for (uint32_t off = 0; info.erasesize != 0 && off < info.size; off += info.erasesize) {
        if (bad.count(off) == 0) {
            data += ReadAt(dev, off, info.erasesize);
        }
    }
    return data;
}

// Bytes of the good blocks of dev after data was written from the start:
// the data, the rest erased.
inline std::string WrittenFromStart(const std::string& dev, const std::string& data) {
    const size_t good = GoodBlocks(dev).size();
    return good < data.size() ? data : data + std::string(good - data.size(), '\xff');
}

// Erases every good block and fills it with a pattern of the seed, so that
// the bytes show which blocks a tool erased or wrote. Returns the device's
// bytes as a whole (bad blocks read as the driver gives them).
inline std::string Prefill(const std::string& dev, uint32_t seed) {
    const mtd_info_user info = MtdInfo(dev);
    const std::set<uint32_t> bad = BadBlocks(dev);
    const std::string pattern = RandomBytes(info.size, seed);
    UniqueFd fd(open(dev.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << dev;
    for (uint32_t off = 0; fd.ok() && off < info.size; off += info.erasesize) {
        if (bad.count(off) != 0) continue;
        erase_info_user e{off, info.erasesize};
        EXPECT_EQ(ioctl(fd.get(), MEMERASE, &e), 0) << dev << " @" << off << ": " << strerror(errno);
        EXPECT_EQ(pwrite(fd.get(), pattern.data() + off, info.erasesize, off),
                  static_cast<ssize_t>(info.erasesize))
            << dev << " @" << off << ": " << strerror(errno);
    }
    return ReadAt(dev, 0, info.size);
}

// The same for a block device (eMMC partition): the pattern over all of it.
inline std::string PrefillBlockDevice(const std::string& dev, size_t size, uint32_t seed) {
    const std::string pattern = RandomBytes(size, seed);
    UniqueFd fd(open(dev.c_str(), O_WRONLY | O_SYNC | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << dev << ": " << strerror(errno);
    EXPECT_EQ(fd.ok() ? pwrite(fd.get(), pattern.data(), size, 0) : -1,
              static_cast<ssize_t>(size));
    return pattern;
}

// Equality of large byte strings without printing megabytes on failure.
inline testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    // The byte loop below only finds the place; under emulation it is slow.
    if (got == want) {
        return testing::AssertionSuccess();
    }
    if (got.size() != want.size()) {
        return testing::AssertionFailure() << "size " << got.size() << ", want " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            return testing::AssertionFailure()
                   << "first difference at byte 0x" << std::hex << i << ": 0x"
                   << (static_cast<unsigned>(got[i]) & 0xFF) << ", want 0x"
                   << (static_cast<unsigned>(want[i]) & 0xFF);
        }
    }
    return testing::AssertionSuccess();
}

// Expected output with one "[...]" standing for any text.
inline testing::AssertionResult OutputMatches(const std::string& got, const std::string& want) {
    const size_t gap = want.find("[...]");
    bool ok;
    if (gap == std::string::npos) {
        ok = got == want;
    } else {
        const std::string head = want.substr(0, gap);
        const std::string tail = want.substr(gap + 5);
        ok = got.size() >= head.size() + tail.size() && got.compare(0, head.size(), head) == 0 &&
             got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    }
    if (ok) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "output:\n"
                                       << testing::PrintToString(got) << "\nwanted:\n"
                                       << testing::PrintToString(want);
}

// ---- the stand-ins -----------------------------------------------------------

inline void ClearCalls() { unlink(kCallsLog); }
inline std::string Calls() { return ReadFile(kCallsLog); }

// The record line of a command the stand-in of its program receives:
// "nandwrite '/usr/sbin/nandwrite' '-p' ...". Words hold no quotes here.
inline std::string Record(const std::string& command) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < command.size()) {
        size_t end = command.find(' ', pos);
        if (end == std::string::npos) end = command.size();
        if (end > pos) words.push_back(command.substr(pos, end - pos));
        pos = end + 1;
    }
    std::string tool = words.empty() ? "" : words[0].substr(words[0].rfind('/') + 1);
    // The device's busybox records its applet.
    if (tool == "busybox" && words.size() > 1) {
        tool = words[1];
    }
    std::string line = tool;
    for (const std::string& w : words) {
        line += " '" + w + "'";
    }
    return line + "\n";
}

// The next count calls of tool fail (after being recorded).
inline void FailNext(const std::string& tool, unsigned count) {
    EXPECT_TRUE(testkit::WriteFile(kFailDir + tool, std::to_string(count) + "\n"));
}

// ---- a package --------------------------------------------------------------------

struct SubImage {
    uint32_t offset;
    uint32_t length;
    uint32_t seed;
    std::string Bytes() const { return RandomBytes(length, seed); }
};

// A package file of size bytes: filler, with each sub-image at its offset.
// Returns the file's bytes.
inline std::string WritePackage(const std::string& path, size_t size,
                                const std::vector<SubImage>& subs) {
    std::string data = RandomBytes(size, 0xC0FFEE);
    for (const SubImage& s : subs) {
        data.replace(s.offset, s.length, s.Bytes());
    }
    EXPECT_TRUE(testkit::WriteFile(path, data)) << path;
    return data;
}

// ---- the updater and the writers' system -------------------------------------------

// Makes the board profile of that key of the built-in table active, with the
// chip layout of the selected one.
inline void UseProfile(int key) { testsupport::UseBoardProfile(key); }

// The writers with the device's runners and probes, without the second
// between write attempts (the pauses are counted instead).
class NoPauseSystem : public testsupport::ScopedSystem {
public:
    std::vector<unsigned> pauses;
    void Sleep(unsigned seconds) override { pauses.push_back(seconds); }
};

// Installs the built updater where the device has it (/usr/sbin/update) and
// where a package install runs its tools from (/tmp/busybox). Fails the run
// outside the device sandbox: the tests write the device's fixed paths.
class DeviceSetup : public testing::Environment {
public:
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(stat("/.devsim", &st), 0) << "not inside the device sandbox";
        for (const char* to : {"/usr/sbin/update", "/tmp/busybox"}) {
            std::error_code ec;
            std::filesystem::copy_file(UPDATE_EXECUTABLE, to,
                                       std::filesystem::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << to << ": " << ec.message();
            ASSERT_EQ(chmod(to, 0755), 0);
        }
    }
};
inline testing::Environment* const kDeviceSetup =
    testing::AddGlobalTestEnvironment(new DeviceSetup);

}  // namespace vmflash
