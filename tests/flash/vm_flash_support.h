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
#include "vm_mtd.h"

namespace vmflash {

using testkit::RandomBytes;
using testkit::ReadFile;

// The stand-ins' state in the sandbox.
inline constexpr char kCallsLog[] = "/.devsim/calls.log";
inline constexpr char kFailDir[] = "/.devsim/fail/";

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
