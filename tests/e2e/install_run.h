// Helpers of the installing end-to-end runs: packages that carry this
// updater, the NAND board's partitions and the shim that lets the updater's
// own flash tools see them as MTD devices.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/files.h"
#include "testkit/process.h"

namespace e2einstall {

using e2e::DeviceSpec;
using e2e::kBoard;
using e2e::PrepareDevice;
using e2e::TestKeys;

constexpr size_t kPartition = 8 * 0x20000;  // eight 128 KiB erase blocks
constexpr char kShimInRoot[] = "/test/mtd_preload.so";

inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

struct Images {
    std::string kernel = Pattern(200000, 1);
    std::string program = Pattern(300000, 2) + "end of program";
    std::string updater;  // empty: this build's updater
    std::string custom;   // customization archive; empty: none
};

// A signed package (kernel at 3, program at 4, updater at 8, a customization
// archive at 10 when given) in the sandbox directory; returns its host path.
inline std::string BuildPackage(const devroot::DeviceRoot& root, const Images& im, const char* name) {
    const std::string dir = root.Dir() + "/build-" + name;
    testkit::WriteFile(dir + "/kernel", im.kernel);
    testkit::WriteFile(dir + "/program", im.program);
    std::string updater = im.updater.empty() ? devroot::UpdateExecutable() : dir + "/updater";
    if (!im.updater.empty()) {
        testkit::WriteFile(updater, im.updater);
    }
    std::vector<std::string> args = {
        E2E_PKGTOOL, "create", "--output", dir + "/Program.bin", "--inner", "KQLTV700R015B05",
        "--pub", "B0131P05", "--compat", kBoard, "--image", "3=" + dir + "/kernel", "--image",
        "4=" + dir + "/program", "--image", "8=" + updater, "--sign-key", TestKeys().privateKey};
    if (!im.custom.empty()) {
        testkit::WriteFile(dir + "/custom.zip", im.custom);
        args.insert(args.end(), {"--image", "10=" + dir + "/custom.zip"});
    }
    testkit::ProcessResult r = testkit::RunProcess(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir + "/Program.bin";
}

// The NAND board's kernel and program partitions, the shim, a key.
inline void PrepareNandDevice(const devroot::DeviceRoot& root, bool key = true) {
    DeviceSpec spec;
    spec.pubKey = key;
    PrepareDevice(root, spec);
    root.MakeFlash("/dev/mtd4", kPartition, 0x00);
    root.MakeFlash("/dev/mtd5", kPartition, 0x00);
    root.WriteProc("mtd", "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\n"
                          "mtd1: 00100000 00020000 \"kernel\"\nmtd2: 00100000 00020000 \"rootfs\"\n");
    root.InstallExecutable(E2E_MTD_PRELOAD, kShimInRoot);
}

inline devroot::RunOptions WithShim() {
    devroot::RunOptions o;
    o.devsimArgs = {"--env", std::string("LD_PRELOAD=") + kShimInRoot};
    // In the sanitizer tree the shim is preloaded ahead of the ASan runtime,
    // which refuses to start unless told the order is intended.
    if (const char* asan = getenv("ASAN_OPTIONS"); asan != nullptr) {
        o.devsimArgs.push_back("--env");
        o.devsimArgs.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
    }
    o.timeoutSec = 180;
    return o;
}

inline std::string Flash(const devroot::DeviceRoot& root, const char* dev) {
    return root.ReadFile(dev).value_or("");
}

inline std::string Erased(size_t n) { return std::string(n, '\xFF'); }

}  // namespace e2einstall
