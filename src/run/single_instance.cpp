#include "run/single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system.h"

namespace {

[[nodiscard]] bool SetLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

InstanceLock AcquireInstanceLock(LockRole role) {
    const std::string path = CurrentSystem().Path(kInstanceLockPath);
    // Not close-on-exec: closing any descriptor of the file would drop the
    // process's lock, and the lock has to survive the exec of the working
    // copy. The descriptor stays open until the process ends.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return InstanceLock::Unavailable;
    }
    // A first stage gets the lock alone, so no updater of any stage holds it,
    // and then shares it (the change is atomic) with the second stages it
    // starts; any other first stage then finds it busy.
    const bool held = role == LockRole::FirstStage
                          ? SetLock(fd, F_WRLCK) && SetLock(fd, F_RDLCK)
                          : SetLock(fd, F_RDLCK);
    if (held) {
        return InstanceLock::Held;
    }
    const int err = errno;
    close(fd);
    return err == EACCES || err == EAGAIN ? InstanceLock::Busy : InstanceLock::Unavailable;
}
