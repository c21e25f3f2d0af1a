#include "run/single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system.h"

InstanceLock AcquireInstanceLock() {
    const std::string path = CurrentSystem().Path(kInstanceLockPath);
    // Not close-on-exec: closing any descriptor of the file would drop the
    // process's lock, and the lock has to survive the exec of the working
    // copy. The descriptor stays open until the process ends.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return InstanceLock::Unavailable;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) == 0) {
        return InstanceLock::Held;
    }
    const int err = errno;
    close(fd);
    return err == EACCES || err == EAGAIN ? InstanceLock::Busy : InstanceLock::Unavailable;
}
