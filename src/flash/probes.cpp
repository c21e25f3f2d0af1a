#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "flash/layout.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Reads the first line (at most 255 characters) of a /proc file. Returns
// false when the file cannot be read or is empty.
bool ReadFirstLine(const char* path, char (&line)[256]) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    return ok;
}

}  // namespace

int ReadBoardType(char (&buf)[kBoardTypeSize]) {
    char line[256];
    if (!ReadFirstLine("/proc/board_type", line)) {
        snprintf(buf, sizeof buf, "%s", "Unknown");
        return -1;
    }
    // The last character is the line end, or lost when there is none.
    size_t len = strlen(line);
    if (len > 0) {
        line[len - 1] = '\0';
    }
    snprintf(buf, sizeof buf, "%.127s", line);
    return 0;
}

int ProbeCmdline(const char* word) {
    char line[256];
    if (!ReadFirstLine("/proc/cmdline", line)) {
        return -1;
    }
    return strstr(line, word) != nullptr ? 0 : -1;
}

int IsUbiRuntimeMounted() {
    FILE* f = fopen("/proc/mounts", "r");
    if (f == nullptr) {
        UPDATE_LogPrint("fopen /proc/mounts is error \r\n");
        return -1;
    }
    char piece[50];
    int found = -1;
    while (fgets(piece, sizeof piece, f) != nullptr) {
        if (strstr(piece, "ubi1_0 /var/runtime") != nullptr) {
            found = 0;
            break;
        }
    }
    fclose(f);
    return found;
}

int QueryMiscPart(MiscPartQuery* q) {
    static constexpr char kMiscDev[] = "/dev/hal_misc";
    int fd = open(kMiscDev, O_RDWR);
    if (fd < 0) {
        UPDATE_LogPrint("open %s failed\n", kMiscDev);
        return -1;
    }
    int ret = ioctl(fd, kMiscPartIoctl, q);
    if (ret != 0) {
        UPDATE_LogPrint("Failed to get %s part index\n", q->Name);
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}
