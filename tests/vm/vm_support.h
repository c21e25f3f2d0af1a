// Small helpers for the VM tier checks: running a program with its output
// captured, whole-file reads and writes, reproducible test data.
#pragma once

#include "common/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vmtest {

using ::UniqueFd;

struct ProcessResult {
    // Exit code; 128 + N for a program killed by signal N; -1 when it could
    // not be started or waited for.
    int status = -1;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // NAME=VALUE entries added to (or replacing in) this process's environment.
    std::vector<std::string> env;
    // Working directory of the program; empty keeps the current one.
    std::string cwd;
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null
// and waits for it. Returns its status and both output streams.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Returns the whole content of path (at most max bytes); empty when it cannot
// be read.
std::string ReadFileBytes(const std::string& path, size_t max = SIZE_MAX);

// Replaces the content of path. Returns 0 or -1.
[[nodiscard]] int WriteFileBytes(const std::string& path, const std::string& data);

// n bytes of a reproducible pseudo-random sequence chosen by seed.
std::string PatternBytes(size_t n, uint32_t seed);

}  // namespace vmtest
