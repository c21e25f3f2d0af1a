// Helpers of the end-to-end tests: expected console and log lines, the
// signing key and the packages made by the package tool.
#pragma once

#include <string>
#include <vector>

#include "common/text.h"
#include "devroot.h"

namespace e2e {

// Occurrences of what in text.
size_t Count(const std::string& text, const std::string& what);

// Every expected line appears as a whole line of the console, in this order.
void ExpectConsoleLines(const std::string& console, const std::vector<std::string>& expected);
// Every expected text appears in the log, in this order.
void ExpectLogTexts(const std::string& log, const std::vector<std::string>& expected);

// The key pair that signs every package of this test process.
struct Keys {
    std::string dir;
    std::string privateKey;
    std::string publicKey;
    ~Keys();
};
const Keys& TestKeys();

inline constexpr char kBoard[] = "X5-BOARD-A";
inline constexpr char kInstalledInner[] = "KQLTV700R015B02";
inline constexpr char kInstalledPub[] = "B0131P02";

struct DeviceSpec {
    const char* installedInner = kInstalledInner;
    const char* installedPub = kInstalledPub;
    bool pubKey = false;
    // A /lib directory whose listing names a loader, as on the device.
    bool loaderInLib = true;
    // /proc/uboot_rev; nullptr: none.
    const char* ubootRev = nullptr;
};

// Installs the updater and the board type, version record and key of spec.
void PrepareDevice(const devroot::DeviceRoot& root, const DeviceSpec& spec);

struct PackageSpec {
    const char* inner = "KQLTV700R015B05";
    const char* pub = "B0131P05";
    const char* compat = kBoard;
    // The updater sub-image (index 8); empty: none.
    std::string updater = std::string(9000, 'U');
};

// Builds a signed package in the sandbox directory; returns its host path.
std::string MakePackage(const devroot::DeviceRoot& root, const PackageSpec& spec);

// devsim options that start a TFTP server serving dir on the loopback.
std::vector<std::string> TftpServer(const std::string& dir);

}  // namespace e2e
