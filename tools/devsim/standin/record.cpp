#include "record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../util.h"

namespace standin {

using devsim::UniqueFd;

std::string StateDir() {
    const char* dir = getenv("DEVSIM_STATE");
    return dir != nullptr && dir[0] != '\0' ? dir : "/.devsim";
}

void RecordCall(const std::string& tool, const std::vector<std::string>& argv) {
    std::string line = tool;
    for (const std::string& word : argv) {
        line += ' ';
        line += devsim::QuoteWord(word);
    }
    line += '\n';
    UniqueFd fd(open((StateDir() + "/calls.log").c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.ok()) {
        // One write per record, so that records of parallel calls do not mix.
        (void)devsim::WriteAll(fd.get(), line);
    }
}

int TakeInjectedFailure(const std::string& tool) {
    std::string path = StateDir() + "/fail/" + tool;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        return 0;
    }
    // Held until fd closes, so parallel calls that opened the same file take turns at lowering the
    // count.
    if (flock(fd.get(), LOCK_EX) != 0) {
        return 0;
    }
    char buf[64] = {};
    ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) {
        return 0;
    }
    long count = 0;
    int status = 1;
    int fields = sscanf(buf, "%ld %d", &count, &status);
    if (fields < 1 || count <= 0) {
        return 0;
    }
    // An injected failure must not return 0, which the caller takes for no failure.
    if (fields < 2 || status == 0) {
        status = 1;
    }
    if (count == 1) {
        unlink(path.c_str());
    } else {
        char next[64];
        // "3 5" returns 5 and leaves "2 5".
        int len = snprintf(next, sizeof next, "%ld %d\n", count - 1, status);
        // Emptied first because the new text can be shorter, as when 10 becomes 9.
        if (ftruncate(fd.get(), 0) == 0) {
            (void)!pwrite(fd.get(), next, static_cast<size_t>(len), 0);
        }
    }
    return status;
}

std::optional<uint64_t> TakeInjectedCorruption(const std::string& tool) {
    const std::string path = StateDir() + "/corrupt/" + tool;
    std::optional<std::string> text = devsim::ReadWholeFile(path);
    if (!text) {
        return std::nullopt;
    }
    unlink(path.c_str());
    char* end = nullptr;
    const unsigned long long at = strtoull(text->c_str(), &end, 0);
    if (end == text->c_str()) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(at);
}

std::string TargetFor(const std::string& tool, const std::string& fallback) {
    std::optional<std::string> text = devsim::ReadWholeFile(StateDir() + "/target/" + tool);
    if (!text) {
        return fallback;
    }
    // Without a newline, find returns npos and substr takes the whole text.
    std::string line = text->substr(0, text->find('\n'));
    return line.empty() ? fallback : line;
}

}  // namespace standin
