// Test helpers for the package code: a throw-away directory under the build
// tree, whole-file reads and writes, log capture and a byte-level package
// builder that does not use the code under test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace pkgtest {

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// What a program run by RunProgram did.
struct ProgramResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with its output captured in files of dir.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& dir) {
    const std::string outPath = dir + "/.stdout";
    const std::string errPath = dir + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ProgramResult r;
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int st = 0;
        if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
            r.status = WEXITSTATUS(st);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = ReadFileBytes(outPath);
    r.err = ReadFileBytes(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

// The device's public key file for an RSA private key, made by openssl
// alone: "N = <modulus>" and "E = <exponent>" in hexadecimal.
inline std::string OpensslPublicKeyFile(const std::string& keyPem, const std::string& dir) {
    ProgramResult mod = RunProgram({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"}, dir);
    EXPECT_EQ(mod.status, 0) << mod.err;
    // "Modulus=ABCD...\n": the hex run at the end of the line is the number.
    return "N = " + mod.out.substr(mod.out.find('=') + 1) + "E = 010001\n";
}

// An openssl-made RSA private key of that size, kept under TEST_SCRATCH_DIR
// across runs because large keys take seconds to make. tag tells apart keys
// of one size.
inline std::string CachedOpensslKey(int bits, const std::string& tag) {
    const std::string dir = std::string(TEST_SCRATCH_DIR) + "/keys";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/rsa" + std::to_string(bits) + "-" + tag + ".pem";
    if (!std::filesystem::exists(path)) {
        const std::string tmp = path + ".tmp";
        ProgramResult r = RunProgram({"openssl", "genrsa", "-out", tmp, std::to_string(bits)}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        std::filesystem::rename(tmp, path);
    }
    return path;
}

// Log lines without their date, time and source prefix, joined.
inline std::string StripLogPrefixes(const std::string& log) {
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[a-z_]+\.c \d+\])");
    return std::regex_replace(log, prefix, "");
}

// A fresh directory per test under TEST_SCRATCH_DIR, removed when the test
// passed. Captures the update log into it on request.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir_ = std::string(TEST_SCRATCH_DIR) + "/" + name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        CloseUpdateLog();
        if (!HasFailure()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }

    // Starts a fresh update log in the test's directory.
    void StartLog() {
        CloseUpdateLog();
        std::filesystem::remove(Path("update.log"));
        ASSERT_EQ(OpenUpdateLog(Path("update.log").c_str()), 0);
    }
    // The messages logged since StartLog, prefixes removed.
    std::string LoggedText() {
        CloseUpdateLog();
        return StripLogPrefixes(ReadFileBytes(Path("update.log")));
    }

    std::string dir_;
};

// A sub-image placed by the builder.
struct TestImage {
    int index;
    std::string name;
    std::string data;
    uint32_t flashOffset = 0;
};

inline void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

inline uint32_t GetLe32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

// Lays out a package: head text, list, signature block, count, table, data.
// Images go one after another from offset 4096 in the order given; the
// count is one more than the highest index unless countOverride is set.
struct TestPackage {
    std::string head = "KQLTV700R013B03$x$B0129P30$0$key$";
    std::string compat = "BOARD-A$BOARD-B";
    std::string sigBlock;  // up to 512 bytes
    std::vector<TestImage> images;
    int64_t countOverride = -1;

    std::string Bytes() const {
        std::string out(4096, '\0');
        memcpy(out.data(), head.data(), std::min<size_t>(head.size(), 256));
        memcpy(out.data() + 256, compat.data(), std::min<size_t>(compat.size(), 1280));
        memcpy(out.data() + 1536, sigBlock.data(), std::min<size_t>(sigBlock.size(), 512));
        uint32_t count = 0;
        for (const auto& im : images) {
            count = std::max<uint32_t>(count, static_cast<uint32_t>(im.index + 1));
        }
        PutLe32(out, 2048, countOverride >= 0 ? static_cast<uint32_t>(countOverride) : count);
        for (const auto& im : images) {
            const size_t e = 2052 + 144 * static_cast<size_t>(im.index);
            memcpy(out.data() + e, im.name.data(), std::min<size_t>(im.name.size(), 127));
            PutLe32(out, e + 128, static_cast<uint32_t>(im.data.size()));
            PutLe32(out, e + 132, static_cast<uint32_t>(out.size()));
            PutLe32(out, e + 136, im.flashOffset);
            out += im.data;
        }
        return out;
    }
};

}  // namespace pkgtest
