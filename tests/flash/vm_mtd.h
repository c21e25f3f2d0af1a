// The flash as a guest kernel of the VM tier shows it: geometry, bad blocks
// and bytes through the MTD character devices, and comparisons of large byte
// strings. Shared by the tests that run in the device sandbox and those that
// run in the armhf guest itself.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "common/unique_fd.h"
#include "flash/mtd.h"
#include "testkit/random_bytes.h"

namespace vmflash {

using testkit::RandomBytes;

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

}  // namespace vmflash
