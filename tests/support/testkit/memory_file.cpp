#include "testkit/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {

MemoryFile::MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    // Every write appends. The threads and child processes of a run write
    // through one descriptor at once, and a memory file's offset is not kept
    // atomic between them as a regular file's is: without this, lines land
    // on each other's place.
    if (fd_ >= 0) {
        fcntl(fd_, F_SETFL, O_APPEND);
    }
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool MemoryFile::Fill(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return lseek(fd_, 0, SEEK_SET) == 0;
}

std::string MemoryFile::Content() const {
    std::string data;
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return data;
}

}  // namespace testkit
