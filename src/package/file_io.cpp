#include "package/file_io.h"

#include <sys/stat.h>

#include <utility>

#include "common/log.h"
#include "common/result.h"
#include "common/text.h"

static constexpr const char* kLogModule = kModUpdate;

bool PackageTooLarge(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return static_cast<int64_t>(st.st_size) > kMaxPackageSize;
}

int OpenPackageFile(const char* path, UniqueFd* fd) {
    struct stat st {};
    // Looked at before the open, which would wait for a FIFO's writer; the
    // descriptor is checked again in case the name changed in between.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        UPDATE_LogPrint("package %s is not a regular file\n", EscapeControls(path).c_str());
        return kPackageNotRegular;
    }
    UniqueFd opened(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.ok()) {
        return kFailed;
    }
    if (fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDATE_LogPrint("package %s is not a regular file\n", EscapeControls(path).c_str());
        return kPackageNotRegular;
    }
    const int flags = fcntl(opened.get(), F_GETFL);
    if (flags < 0 || fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return kFailed;
    }
    *fd = std::move(opened);
    return 0;
}
