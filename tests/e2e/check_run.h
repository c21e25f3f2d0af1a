// The check-only end-to-end runs: one row per case says how the package
// arrives, what the package and the device hold, and what the run must
// leave behind. The rows are split over two programs (local and network
// cases) so that CTest runs them side by side.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {

inline constexpr char kFtpUser[] = "ops";
// Characters the shell would act on: the password must reach the server as
// typed and never show in the log or on the console.
inline constexpr char kFtpPassword[] = "s3 cr'et\"$HOME;`id`*";

enum class Source {
    Local,        // -local /mnt/usb
    LocalTmp,     // -local /tmp: the operator's package where downloads land
    Tftp,         // -tftp 127.0.0.1, tftpd-hpa serving the package
    TftpThirdTry, // the server has the package only from the third request on
    Unreachable,  // -tftp to an address without a route
    Ftp,          // -ftp 127.0.0.1 with user and password
};

enum class Damage {
    None,
    DataByte,       // one byte of the data area changed after signing
    TableReserved,  // the reserved word of the first table entry changed
};

struct CheckCase {
    const char* name;
    Source source;
    // The component words (and options) between the transfer and "-check".
    std::vector<std::string> words = {"all"};
    PackageSpec package;
    Damage damage;
    DeviceSpec device;
    int status;
    std::vector<std::string> console;
    std::vector<std::string> log;
    const char* stdinText = "";
};

// Test names in CTest show the case name, not the bytes of the row.
inline void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckOnlyRun : public ::testing::TestWithParam<CheckCase> {};

}  // namespace e2e
