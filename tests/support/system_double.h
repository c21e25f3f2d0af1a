// Replacing the system the code talks to (common/system.h) in a test.
//
//   testsupport::RecordingSystem sys;        // in place while it lives
//   sys.argvResults = {1, 0};                // first argv command fails
//   EXPECT_EQ(WriteComponent(...), 0);
//   EXPECT_EQ(sys.calls, (std::vector<testsupport::RunCall>{{"argv", "..."}}));
#pragma once

#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/system.h"
#include "system_double.h"

namespace testsupport {

// While it lives the process talks to this object; what a derived class does
// not override behaves as on the device. The one it replaced comes back when
// it ends.
class ScopedSystem : public System {
public:
    ScopedSystem();
    ~ScopedSystem() override;

private:
    System* previous_;
};

// One command handed to a runner.
struct RunCall {
    std::string runner;  // "sh" or "argv"
    std::string text;
    bool operator==(const RunCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RunCall& c);

// The device's fixed paths moved: each mapped device path is read and
// written at its host path instead; unmapped paths stay as they are. A
// replacement stands for the whole system, so a second one nested inside a
// test's system (say, to open a log at a moved path) lasts only as long as
// that step.
class MovedPaths : public ScopedSystem {
public:
    explicit MovedPaths(std::map<std::string, std::string> paths = {}) : moved(std::move(paths)) {}
    std::map<std::string, std::string> moved;  // device path -> host path
    std::string Path(const char* devicePath) override;
};

// Nothing runs and nothing waits: the runners record their commands and
// answer from the result queues (0 once a queue is empty), the probes answer
// from the fields below and record that they were asked, pauses are added up.
// Paths move as in MovedPaths.
class RecordingSystem : public MovedPaths {
public:
    // What the probes see.
    std::string cmdline;      // the kernel command line
    bool ubiRuntime = false;  // /var/runtime on UBI
    std::string boardType = "Unknown";
    int miscResult = -1;      // the misc driver's answer
    std::string miscPath;     // its device path when miscResult is 0

    std::deque<int> argvResults;
    std::deque<int> shellResults;

    std::vector<RunCall> calls;
    // "yaffs2" (a command-line probe by its word), "ubi", "board", in order.
    std::vector<std::string> probes;
    int sleeps = 0;  // seconds
    long microsleeps = 0;  // microseconds
    int miscQueries = 0;
    MiscPartQuery lastQuery{};

    int RunShell(const char* command) override;
    int RunArgv(const char* command) override;
    int ReadBoardType(char (&buf)[kBoardTypeSize]) override;
    int ProbeCmdline(const char* word) override;
    int IsUbiRuntimeMounted() override;
    int QueryMiscPart(MiscPartQuery* q) override;
    void Sleep(unsigned seconds) override;
    void SleepMicroseconds(unsigned microseconds) override;
    // Nothing ran, so nothing is on flash to read back.
    bool CommandsTakeEffect() override { return false; }
};

// Opens the update log at hostPath: the device's log moved there while it
// opens. Returns what OpenUpdateLog returns.
[[nodiscard]] int OpenUpdateLogAt(const std::string& hostPath);

}  // namespace testsupport
