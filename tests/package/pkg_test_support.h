// Test helpers for the package code: a throw-away directory under the build
// tree with the update log in it, keys made by openssl, and a byte-level
// package builder that does not use the code under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/process.h"

namespace pkgtest {

// The device's public key file for an RSA private key, made by openssl
// alone: "N = <modulus>" and "E = <exponent>" in hexadecimal.
inline std::string OpensslPublicKeyFile(const std::string& keyPem) {
    testkit::ProcessResult mod =
        testkit::RunProcess({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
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
        testkit::ProcessResult r =
            testkit::RunProcess({"openssl", "genrsa", "-out", tmp, std::to_string(bits)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::filesystem::rename(tmp, path);
    }
    return path;
}

// A fresh directory per test under TEST_SCRATCH_DIR, removed when the test
// passed. Captures the update log into it on request.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName();
        testkit::MakeFreshDir(dir_);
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
        ASSERT_EQ(testsupport::OpenUpdateLogAt(Path("update.log")), 0);
    }
    // The messages logged since StartLog, prefixes removed.
    std::string LoggedText() {
        CloseUpdateLog();
        return testkit::StripLogPrefixes(testkit::ReadFile(Path("update.log")));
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
