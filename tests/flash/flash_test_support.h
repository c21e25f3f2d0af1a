// Support for the flash tests: a scratch directory in the build tree, a
// simulated MTD chip and a tool entry run as the dispatcher runs it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "flash/mtd.h"
#include "flash/tools.h"
#include "system_double.h"
#include "testkit/argv.h"
#include "testkit/files.h"

namespace flashtest {

// The scratch root of this test process: own per process, so that runs of
// the same binary side by side do not share files.
inline std::filesystem::path ProcessScratch() {
    return std::filesystem::path(FLASH_TEST_SCRATCH_DIR) / std::to_string(getpid());
}

// Removes the process's scratch files after a run without failures; a failed
// run keeps them for a look.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override {
        if (!testing::UnitTest::GetInstance()->Failed()) {
            std::error_code ec;
            std::filesystem::remove_all(ProcessScratch(), ec);
        }
    }
};
inline testing::Environment* const kScratchCleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// A fresh directory per test under the build tree; never the host's /tmp.
inline std::filesystem::path ScratchDir() {
    std::filesystem::path dir = ProcessScratch() / testkit::CurrentTestName();
    testkit::MakeFreshDir(dir);
    return dir;
}

// An MTD chip simulated in a regular file: reads and writes go to the file,
// the requests are answered here like the kernel would. In place of the
// device's system while it lives.
class SimulatedChip : public testsupport::ScopedSystem {
public:
    uint8_t type = MTD_NANDFLASH;
    uint32_t size = 8 * 0x20000;
    uint32_t erasesize = 0x20000;
    std::set<uint32_t> badBlocks;        // block numbers
    int badBlockErrno = 0;               // answer every bad-block query with this error
    int unlockErrno = 0;                 // refuse MEMUNLOCK with this error
    bool infoFails = false;

    std::vector<erase_info_user> erases;
    std::vector<int64_t> badBlockQueries;
    std::vector<erase_info_user> unlocks;

    // Creates the backing file, filled with a pattern unlike erased flash.
    void Create(const std::filesystem::path& p) {
        testkit::WriteFile(p, std::string(size, '\x5a'));
    }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        if (request == MEMGETINFO) {
            if (infoFails) {
                errno = ENOTTY;
                return -1;
            }
            auto* info = static_cast<mtd_info_user*>(arg);
            *info = mtd_info_user{};
            info->type = type;
            info->size = size;
            info->erasesize = erasesize;
            info->writesize = type == MTD_NANDFLASH ? 2048 : 1;
            return 0;
        }
        if (request == MEMERASE) {
            auto* e = static_cast<erase_info_user*>(arg);
            erases.push_back(*e);
            if (e->start % erasesize != 0 || e->length % erasesize != 0 ||
                static_cast<uint64_t>(e->start) + e->length > size ||
                badBlocks.count(e->start / erasesize) != 0) {
                errno = EINVAL;
                return -1;
            }
            std::string ff(e->length, '\xff');
            return pwrite(fd, ff.data(), ff.size(), e->start) == static_cast<ssize_t>(ff.size())
                       ? 0
                       : -1;
        }
        if (request == MEMGETBADBLOCK) {
            int64_t pos = *static_cast<int64_t*>(arg);
            badBlockQueries.push_back(pos);
            if (badBlockErrno != 0) {
                errno = badBlockErrno;
                return -1;
            }
            return badBlocks.count(static_cast<uint32_t>(pos / erasesize)) != 0 ? 1 : 0;
        }
        if (request == MEMUNLOCK) {
            unlocks.push_back(*static_cast<erase_info_user*>(arg));
            if (unlockErrno != 0) {
                errno = unlockErrno;
                return -1;
            }
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
    bool IsCharDevice(int) override { return true; }
};

// Runs a tool entry with the words given, as the dispatcher would.
template <typename Tool>
int RunTool(Tool tool, std::vector<std::string> words) {
    testkit::Argv args(std::move(words));
    return tool(args.argc(), args.argv());
}

}  // namespace flashtest
