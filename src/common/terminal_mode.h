// A terminal's mode, saved when the owner is made and put back when it goes
// out of scope, on every path. When the mode could not be read there is
// nothing to put back: a terminal is never "restored" to an all-zero mode.
#pragma once

#include <termios.h>

#include <cerrno>

class TerminalMode {
public:
    explicit TerminalMode(int fd) : fd_(fd) { saved_ = tcgetattr(fd, &original_) == 0; }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
    TerminalMode(TerminalMode&& other) noexcept
        : fd_(other.fd_), saved_(other.saved_), original_(other.original_) {
        other.saved_ = false;
    }
    TerminalMode& operator=(TerminalMode&&) = delete;
    ~TerminalMode() {
        if (saved_) {
            int saved = errno;
            tcsetattr(fd_, TCSANOW, &original_);
            errno = saved;
        }
    }

    // True when the mode was read and will be put back.
    bool saved() const { return saved_; }
    // The mode read at the start; all zero when it could not be read.
    const termios& original() const { return original_; }
    // Sets mode (when: TCSANOW, TCSADRAIN or TCSAFLUSH). Returns tcsetattr's result.
    [[nodiscard]] int Apply(const termios& mode, int when) const {
        return tcsetattr(fd_, when, &mode);
    }

private:
    int fd_;
    bool saved_ = false;
    termios original_{};
};
