#include "acquire/download_stat.h"

#include "run/run_status.h"

namespace {
DownloadState g_download{};
}  // namespace

DownloadState& Download() { return g_download; }

void ResetDownloadState() {
    pthread_mutex_lock(&RunMutex());
    g_download = DownloadState{};
    pthread_mutex_unlock(&RunMutex());
}
