// File descriptor ownership and whole-buffer reads for the package code.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// A descriptor closed by its destructor; errno survives the close.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads until len bytes are in buf or the file ends. Returns the byte count
// (less than len only at end of file) or -1 on a read error.
[[nodiscard]] ssize_t ReadFull(int fd, void* buf, size_t len);

// Writes all len bytes. Returns 0, or -1 on a write error.
[[nodiscard]] int WriteFull(int fd, const void* buf, size_t len);

// Offsets inside a package are signed 32-bit: a package holds less than 2 GiB.
inline constexpr int64_t kMaxPackageSize = INT32_MAX;

// True when the open file is a regular file of 2 GiB or more.
bool PackageTooLarge(int fd);
