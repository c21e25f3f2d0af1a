#include "entry/reboot.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "common/system.h"
#include "common/unique_fd.h"

int RebootDevice() {
    static constexpr unsigned kWaits[] = {6, 2, 1};
    for (unsigned wait : kWaits) {
        CurrentSystem().Sleep(wait);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFd reset(open(CurrentSystem().Path("/proc/rmc/test").c_str(), O_WRONLY));
    if (!reset.ok()) {
        return reset.get();
    }
    (void)!write(reset.get(), "r", 1);
    // The close result is the caller's to see.
    return close(reset.Release());
}
