#include "package/file_io.h"

#include <sys/stat.h>

bool PackageTooLarge(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return static_cast<int64_t>(st.st_size) > kMaxPackageSize;
}
