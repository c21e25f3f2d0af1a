// Capture of what the code under test reports: its standard output and error
// (descriptors 1 and 2, so child processes are caught too) and the update log.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testkit {

class MemoryFile;

// Puts source in place of descriptor fd while alive (or until Restore), for
// the code under test and the child processes it starts; the descriptor it
// replaced comes back afterwards. Standard streams are flushed at both ends.
class FdRedirect {
public:
    FdRedirect(int fd, int source);
    ~FdRedirect() { Restore(); }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

    void Restore();

private:
    int fd_;
    int saved_ = -1;
};

// Sends one descriptor into a memory file while alive (or until Stop); child
// processes started meanwhile write there too.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Puts the previous descriptor back; what was captured stays readable.
    void Stop();
    // What was written so far.
    std::string Text() const;

private:
    std::unique_ptr<MemoryFile> file_;
    std::unique_ptr<FdRedirect> redirect_;
};

// Standard output and error (descriptors 1 and 2) captured while alive.
class OutputCapture {
public:
    OutputCapture() : out_(1), err_(2) {}
    void Stop() {
        out_.Stop();
        err_.Stop();
    }
    std::string Out() const { return out_.Text(); }
    std::string Err() const { return err_.Text(); }

private:
    FdCapture out_;
    FdCapture err_;
};

// Standard output captured from CaptureStdout() to GetCapturedStdout(), which
// ends the capture and returns what was written; one capture at a time.
void CaptureStdout();
std::string GetCapturedStdout();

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
