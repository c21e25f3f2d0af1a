// Stdio streams that close themselves: a file from fopen (fclose) and a
// command's pipe from popen (pclose, which also waits for the command).
// errno survives the close, as for UniqueFd.
#pragma once

#include <cerrno>
#include <cstdio>

template <int (*CloseStream)(FILE*)>
class UniqueStream {
public:
    UniqueStream() = default;
    explicit UniqueStream(FILE* f) : f_(f) {}
    UniqueStream(const UniqueStream&) = delete;
    UniqueStream& operator=(const UniqueStream&) = delete;
    UniqueStream(UniqueStream&& other) noexcept : f_(other.Release()) {}
    UniqueStream& operator=(UniqueStream&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueStream() { Reset(); }

    FILE* get() const { return f_; }
    bool ok() const { return f_ != nullptr; }
    explicit operator bool() const { return ok(); }
    FILE* Release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }
    // Closes the held stream now. Returns what the close returned (for a
    // pipe the command's wait status), or -1 when nothing was held.
    int Close() {
        FILE* f = Release();
        return f != nullptr ? CloseStream(f) : -1;
    }
    // Closes the held stream, keeping errno, and takes f.
    void Reset(FILE* f = nullptr) {
        if (f_ != nullptr) {
            int saved = errno;
            CloseStream(f_);
            errno = saved;
        }
        f_ = f;
    }

private:
    FILE* f_ = nullptr;
};

using UniqueFile = UniqueStream<fclose>;
using UniquePipe = UniqueStream<pclose>;
