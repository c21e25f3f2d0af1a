// Capture of what the code under test reports: its standard output and error
// (descriptors 1 and 2, so child processes are caught too) and the update log.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testkit {

class MemoryFile;

// Sends descriptors 1 and 2 into memory files while alive (or until Stop).
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Puts the previous descriptors back; what was captured stays readable.
    void Stop();
    // What was written to each so far.
    std::string Out() const;
    std::string Err() const;

private:
    std::unique_ptr<MemoryFile> out_;
    std::unique_ptr<MemoryFile> err_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// The messages of the lines of an update log text: what follows each
// "date time[module.c line]" prefix, up to the next one.
std::vector<std::string> LogMessages(const std::string& logText);
// The log text with every line prefix removed.
std::string StripLogPrefixes(const std::string& logText);

// The update log opened at a path of the test's own for the life of the
// object; a file already there is removed first.
class LogCapture {
public:
    explicit LogCapture(std::string path);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& Path() const { return path_; }
    // The file as written so far (every log line is flushed at once).
    std::string Text() const;
    std::vector<std::string> Messages() const { return LogMessages(Text()); }
    // True when one line's message is exactly message.
    bool Has(const std::string& message) const;

private:
    std::string path_;
};

}  // namespace testkit
