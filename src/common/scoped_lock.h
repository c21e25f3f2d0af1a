// Scoped locks: a pthread mutex held for a block, and an flock(2) lock on a
// descriptor held for a block. Both are released on every path out of it.
#pragma once

#include <pthread.h>
#include <sys/file.h>

#include <cerrno>

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t& m_;
};

// An exclusive flock on fd, which the caller keeps open for the lock's life.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd), locked_(flock(fd, LOCK_EX) == 0) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (locked_) {
            int saved = errno;
            flock(fd_, LOCK_UN);
            errno = saved;
        }
    }

    // True when the lock was taken.
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_;
};
