#include "acquire/http_download.h"

#include "common/log.h"

static constexpr const char* kLogModule = kModUpdate;

int HttpDownload(const char* /*url*/) {
    UPDATE_LogPrint("HTTP download is not available in this build\n");
    return -1;
}
