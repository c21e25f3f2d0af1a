// Fixtures of the installation tests, which run inside the device sandbox:
// a small package at a device path, the run's context over it, the system
// double that records commands (and, on request, the update rate file each
// write command found), and the log and console captures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/run_progress.h"
#include "flash/layout.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "pkg_test_support.h"
#include "run/handover.h"
#include "run/install.h"
#include "run/install_context.h"
#include "run/update_comm.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace installtest {

// Commands are recorded, not run; statfs answers fsType and records the
// path it was asked about. With rateAtWrite, every argv command also
// records what the update rate file held when it was handed over.
class InstallSystem : public testsupport::RecordingSystem {
public:
    unsigned long fsType = 0xEF53;  // ext4: not memory-backed
    std::vector<std::string> statfsPaths;
    bool rateAtWrite = false;
    std::vector<std::string> rates;  // one per argv command when rateAtWrite

    int FileSystemType(const char* path, unsigned long* type) override {
        statfsPaths.push_back(path);
        *type = fsType;
        return 0;
    }
    int RunArgv(const char* command) override {
        if (rateAtWrite) {
            rates.push_back(testkit::TryReadFile(kUpdateRatePath).value_or("-"));
        }
        return RecordingSystem::RunArgv(command);
    }
    std::vector<std::string> Texts(const char* runner) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            if (c.runner == runner) {
                out.push_back(c.text);
            }
        }
        return out;
    }
};

// Sub-images of the test package, at the indexes of the device's board
// (boot loader 0, configuration 2, kernel 3, program 4, updater 8).
inline std::vector<pkgtest::TestImage> StandardImages() {
    return {
        {.index = 0, .name = "u-boot.bin", .data = std::string(1000, 'B'), .flashOffset = 0x140000},
        {.index = 2, .name = "config.img", .data = std::string(700, 'C'), .flashOffset = 0x6C0000},
        {.index = 3, .name = "uImage", .data = std::string(3000, 'K'), .flashOffset = 0x16C0000},
        {.index = 4, .name = "program.img", .data = std::string(5000, 'P'), .flashOffset = 0x2380000},
        {.index = 8, .name = "update", .data = "#!/bin/sh\nexit 0\n", .flashOffset = 0},
    };
}

// A package whose head carries the CRC of its data area (or wrongCrc).
inline std::string PackageBytes(const std::vector<pkgtest::TestImage>& images,
                                std::optional<uint32_t> wrongCrc = std::nullopt,
                                uint32_t* crcOut = nullptr) {
    pkgtest::TestPackage pkg;
    pkg.images = images;
    std::string bytes = pkg.Bytes();
    const uint32_t crc = Crc32Mpeg2Bytewise(kCrcInit, bytes.data() + kDataOffset,
                                            bytes.size() - kDataOffset);
    const uint32_t inHead = wrongCrc.value_or(crc);
    pkg.head = "KQLTV700R015B05$x$B0131P05$" + std::to_string(inHead) + "$key$";
    if (crcOut != nullptr) {
        *crcOut = inHead;
    }
    return pkg.Bytes();
}

inline void Remove(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// One installation context over a package written to a device path.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"/tmp/Program.bin", "/tmp/busybox", "/tmp/update", "/.pub_key",
                              kUpdateRatePath, "/tmp/custom.zip", "/tmp/oem", "/mnt/usb", "/mnt/ram",
                              "/tmp/update_record.log"}) {
            Remove(p);
        }
        for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
            if (e.path().filename().string().rfind("ln", 0) == 0) {
                Remove(e.path());
            }
        }
        ASSERT_EQ(SelectBoardProfile(), 0);
        testkit::WriteFile("/proc/mtd",
                           "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\n"
                           "mtd1: 00100000 00020000 \"kernel\"\nmtd2: 00100000 00020000 \"rootfs\"\n");
        log_ = std::make_unique<testkit::LogCapture>("/tmp/install-test.log");
    }
    void TearDown() override { log_.reset(); }

    // Writes the package to path and fills the context for mask.
    void UsePackage(const std::string& path, const std::string& bytes, uint16_t mask) {
        testkit::WriteFile(path, bytes);
        path_ = path;
        table_ = UPDATE_GetFileStruct(path_.c_str());
        ASSERT_TRUE(table_);
        params_.UpdateType = mask;
        ctx_ = InstallContext{.Record = &params_,
                              .Component = 0,
                              .Name = nullptr,
                              .PackageFile = path_.c_str(),
                              .Table = &table_,
                              .PackageCrc = static_cast<int32_t>(crc_),
                              .Digest = digSig_,
                              .Run = &run_};
    }
    void UseStandardPackage(uint16_t mask, const std::string& path = kDownloadPackage) {
        UsePackage(path, PackageBytes(StandardImages(), std::nullopt, &crc_), mask);
    }
    // Runs one installation step with these bits and name.
    int Install(uint32_t bits, const char* name) {
        ctx_.Component = static_cast<int32_t>(bits);
        ctx_.Name = name;
        return UPDATE_InstallComponent(&ctx_, &link_);
    }
    std::string Logged() const { return testkit::StripLogPrefixes(log_->Text()); }

    InstallSystem sys_;
    std::unique_ptr<testkit::LogCapture> log_;
    UpdateParams params_{};
    std::string path_;
    FileTable table_;
    uint32_t crc_ = 0;
    uint8_t digSig_[kDigSigBufSize] = {};
    // A new run's state for each case.
    UpdateRun run_;
    InstallContext ctx_{};
    LinkPair link_{};
};

}  // namespace installtest

namespace installtest {

// Every text appears in text, in this order.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& e : expected) {
        size_t pos = text.find(e, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: \"" << e << "\"\nin:\n"
                                          << text;
        at = pos + e.size();
    }
}

}  // namespace installtest
