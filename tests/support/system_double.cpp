#include "system_double.h"

#include <cstdio>

#include "common/log.h"

namespace testsupport {

namespace {

int Next(std::deque<int>& results) {
    if (results.empty()) {
        return 0;
    }
    int r = results.front();
    results.pop_front();
    return r;
}

}  // namespace

ScopedSystem::ScopedSystem() : previous_(ReplaceSystem(this)) {}

ScopedSystem::~ScopedSystem() { ReplaceSystem(previous_); }

std::ostream& operator<<(std::ostream& os, const RunCall& c) {
    return os << c.runner << ": " << c.text;
}

int RecordingSystem::RunShell(const char* command) {
    calls.push_back({"sh", command});
    return Next(shellResults);
}

int RecordingSystem::RunArgv(const char* command) {
    calls.push_back({"argv", command});
    return Next(argvResults);
}

int RecordingSystem::ReadBoardType(char (&buf)[kBoardTypeSize]) {
    probes.push_back("board");
    // A name longer than the buffer is cut; "Unknown" is copied too, though the call then fails.
    snprintf(buf, sizeof buf, "%s", boardType.c_str());
    return boardType == "Unknown" ? -1 : 0;
}

int RecordingSystem::ProbeCmdline(const char* word) {
    probes.push_back(word);
    // This is a substring search, so a word also matches inside a longer one.
    return cmdline.find(word) != std::string::npos ? 0 : -1;
}

int RecordingSystem::IsUbiRuntimeMounted() {
    probes.push_back("ubi");
    return ubiRuntime ? 0 : -1;
}

int RecordingSystem::QueryMiscPart(MiscPartQuery* q) {
    ++miscQueries;
    // Copied before DevicePath is filled in, so lastQuery shows what the caller passed.
    lastQuery = *q;
    if (miscResult == 0) {
        snprintf(q->DevicePath, sizeof q->DevicePath, "%s", miscPath.c_str());
    }
    return miscResult;
}

void RecordingSystem::Sleep(unsigned seconds) { sleeps += static_cast<int>(seconds); }

void RecordingSystem::SleepMicroseconds(unsigned microseconds) { microsleeps += microseconds; }

std::string MovedPaths::Path(const char* devicePath) {
    auto it = moved.find(devicePath);
    return it != moved.end() ? it->second : std::string(devicePath);
}

int OpenUpdateLogAt(const std::string& hostPath) {
    MovedPaths log;
    log.moved[kUpdateLogPath] = hostPath;
    return OpenUpdateLog();
}

}  // namespace testsupport
