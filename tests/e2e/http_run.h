// The HTTP download runs: one row per case gives the server, the URL, and
// what the run must leave behind. The rows are split over four programs
// (quick transfers, stalls, resumes, wrong ranges) so that CTest runs the
// slow ones, which wait out the 30-second low-speed abort, side by side.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

enum class Server {
    // Plain HTTP on 80, limited to 20 KB/s under /slow/ and 5 KB/s under
    // /slower/; TLS on 443, 8443, 9443.
    Nginx,
    // nginx stopped once 20000 bytes have arrived, until the updater gave up.
    // Served from /slower/: nginx may run ahead of what the updater has
    // written by all the socket buffers hold, and must not have sent the
    // whole file before it is stopped.
    NginxPause,
    Own,  // http_server.py on 80
};

enum class Tmp {
    Empty,
    PackageThere,  // /tmp/Program.bin holds the package before the run
};

// What the download leaves in /tmp.
enum class Left {
    Package,  // /tmp/Program.bin equals the served package, status file "Stat:0,DownladRate:100"
    Nothing,  // neither the package nor the status file
    OldPackageOnly,  // the package that was there, and no status file
};

struct HttpCase {
    const char* name;
    Server server;
    std::string url;
    Tmp tmp = Tmp::Empty;
    // Above 0 (own server only): /tmp is a tmpfs with room for this many
    // bytes beside the updater's copy of itself, and what the run leaves in
    // it is judged from a copy made right after the run.
    size_t tmpRoom = 0;
    // The device holds the public key: the check includes the signature.
    bool pubKey = false;
    int status;
    Left left;
    std::vector<std::string> console;
    std::vector<std::string> log;
    // The own server's request lines ("path range"), all of them; nullopt:
    // not checked.
    std::optional<std::vector<std::string>> requests = std::nullopt;
    // Sample the status and update rate files while the transfer runs.
    bool sample = false;
};

inline void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

// Characters the shell would act on, in a path that nginx serves as it is.
inline constexpr char kShellPath[] = "x';touch${IFS}pwn1;'$(touch${IFS}pwn2)`touch${IFS}pwn3`";

inline const std::vector<std::string> kFailedFetch = {"Get remote bin file failed.",
                                               "Failed to get Image head."};

inline std::vector<std::string> FailConsole(const std::vector<std::string>& first, int code) {
    std::vector<std::string> c = first;
    c.insert(c.end(), kFailedFetch.begin(), kFailedFetch.end());
    c.push_back("err:" + std::to_string(code) + "!");
    return c;
}

class HttpRun : public ::testing::TestWithParam<HttpCase> {};

// The rows of this program: each program links the test with one of the
// http_*_cases.cpp files, which defines them.
std::vector<HttpCase> HttpCases();

}  // namespace e2e
