#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "entry/tools.h"

int RebootDevice() {
    static constexpr unsigned kWaits[] = {6, 2, 1};
    for (unsigned wait : kWaits) {
        sleep(wait);
        sync();
        kill(1, SIGTERM);
    }
    int fd = open("/proc/rmc/test", O_WRONLY);
    if (fd < 0) {
        return fd;
    }
    (void)!write(fd, "r", 1);
    return close(fd);
}
