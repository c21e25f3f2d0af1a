// Support for the flash tests: a scratch directory in the build tree, capture
// of standard output/error and of the update log, and a simulated MTD chip.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "flash/mtd_abi.h"
#include "flash/tools.h"
#include "system_double.h"

namespace flashtest {

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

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
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    std::filesystem::path dir = ProcessScratch() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Sends file descriptors 1 and 2 into files while alive.
class OutputCapture {
public:
    explicit OutputCapture(const std::filesystem::path& dir)
        : outPath_(dir / "stdout.txt"), errPath_(dir / "stderr.txt") {
        fflush(nullptr);
        savedOut_ = dup(STDOUT_FILENO);
        savedErr_ = dup(STDERR_FILENO);
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
    }
    ~OutputCapture() { Stop(); }
    void Stop() {
        if (savedOut_ < 0) {
            return;
        }
        fflush(nullptr);
        dup2(savedOut_, STDOUT_FILENO);
        dup2(savedErr_, STDERR_FILENO);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    std::string Out() {
        fflush(nullptr);
        return ReadFile(outPath_);
    }
    std::string Err() {
        fflush(nullptr);
        return ReadFile(errPath_);
    }

private:
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// The update log opened at a scratch path; Messages() gives the messages
// of its lines without the date, time and source prefix.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir) : path_(dir / "update.log") {
        EXPECT_EQ(OpenUpdateLog(path_.c_str()), 0);
    }
    ~LogCapture() { CloseUpdateLog(); }
    std::vector<std::string> Messages() const {
        std::string text = ReadFile(path_);
        static const std::regex kPrefix(
            R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[a-z_]+\.c \d+\])");
        std::vector<std::string> out;
        auto begin = std::sregex_iterator(text.begin(), text.end(), kPrefix);
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            size_t start = static_cast<size_t>(it->position() + it->length());
            auto next = std::next(it);
            size_t end = next == std::sregex_iterator() ? text.size()
                                                        : static_cast<size_t>(next->position());
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }
    bool Has(const std::string& message) const {
        for (const std::string& m : Messages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

private:
    std::filesystem::path path_;
};

// An MTD chip simulated in a regular file: reads and writes go to the file,
// the requests are answered here like the kernel would. In place of the
// device's system while it lives.
class SimulatedChip : public testsupport::ScopedSystem {
public:
    uint8_t type = kMtdNandFlash;
    uint32_t size = 8 * 0x20000;
    uint32_t erasesize = 0x20000;
    std::set<uint32_t> badBlocks;        // block numbers
    int badBlockErrno = 0;               // answer every bad-block query with this error
    int unlockErrno = 0;                 // refuse MEMUNLOCK with this error
    bool infoFails = false;

    std::vector<EraseInfoUser> erases;
    std::vector<int64_t> badBlockQueries;
    std::vector<EraseInfoUser> unlocks;

    // Creates the backing file, filled with a pattern unlike erased flash.
    void Create(const std::filesystem::path& p) {
        WriteFile(p, std::string(size, '\x5a'));
    }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        if (request == kMemGetInfo) {
            if (infoFails) {
                errno = ENOTTY;
                return -1;
            }
            auto* info = static_cast<MtdInfoUser*>(arg);
            *info = MtdInfoUser{};
            info->type = type;
            info->size = size;
            info->erasesize = erasesize;
            info->writesize = type == kMtdNandFlash ? 2048 : 1;
            return 0;
        }
        if (request == kMemErase) {
            auto* e = static_cast<EraseInfoUser*>(arg);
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
        if (request == kMemGetBadBlock) {
            int64_t pos = *static_cast<int64_t*>(arg);
            badBlockQueries.push_back(pos);
            if (badBlockErrno != 0) {
                errno = badBlockErrno;
                return -1;
            }
            return badBlocks.count(static_cast<uint32_t>(pos / erasesize)) != 0 ? 1 : 0;
        }
        if (request == kMemUnlock) {
            unlocks.push_back(*static_cast<EraseInfoUser*>(arg));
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

// Names a table-driven case by its name field.
struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

// Runs a tool entry with the words given, as the dispatcher would.
template <typename Tool>
int RunTool(Tool tool, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return tool(static_cast<int>(words.size()), argv.data());
}

}  // namespace flashtest
