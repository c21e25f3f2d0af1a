// Runs a program to its end with its output captured: the one way the tests
// start host programs (the package tool, openssl, the device sandbox...).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

struct ProcessOptions {
    // Fed to the program's standard input, which then ends.
    std::string stdinText;
    // NAME=VALUE entries added to (or replacing in) this process's environment.
    std::vector<std::string> env;
    // Working directory of the program; empty keeps the current one.
    std::string cwd;
};

struct ProcessResult {
    // Exit code; 128 + N for a program killed by signal N; -1 when it could
    // not be started or waited for.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH unless it holds a "/") and waits for
// it. Returns its status and both output streams, whatever their size.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program running beside the test (argv[0] looked up on PATH) until the
// object ends; then it is killed with SIGKILL and reaped.
class BackgroundProcess {
public:
    // Returns once the program has replaced the child, as /proc shows it (its
    // first argument there is argv[0]), or after five seconds.
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // -1 when it could not be started.
    pid_t pid() const { return pid_; }
    // True while it has not ended.
    bool Alive() const;

private:
    pid_t pid_ = -1;
};

}  // namespace testkit
