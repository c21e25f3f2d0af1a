#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/result.h"

namespace {

// Fills buf through io(at, count, done), which reads count bytes into at,
// done bytes into the buffer, until len bytes are in or the file ends.
template <typename Io>
ssize_t ReadLoop(void* buf, size_t len, Io io) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = io(p + got, len - got, got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A byte count or -1, as read(2) gives.
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t ReadFull(int fd, void* buf, size_t len) {
    return ReadLoop(buf, len, [fd](void* at, size_t count, size_t) {
        return ::read(fd, at, count);
    });
}

ssize_t ReadFullAt(int fd, void* buf, size_t len, int64_t pos) {
    return ReadLoop(buf, len, [fd, pos](void* at, size_t count, size_t done) {
        return ::pread(fd, at, count, static_cast<off_t>(pos + static_cast<int64_t>(done)));
    });
}

int WriteFull(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return kFailed;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

ssize_t WriteFullAt(int fd, const void* buf, size_t len, int64_t pos) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The caller reports how far the bytes got, so a partial write is
        // returned as its count rather than as a failure.
        if (n <= 0) {
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int OpenFreshFile(const char* path, mode_t mode) {
    (void)unlink(path);
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
