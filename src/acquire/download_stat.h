// Figures of an HTTP download and the status files other processes poll.
#pragma once

#include <cstdint>

#include "common/text.h"

struct DownloadState {
    double Total;
    double Received;
    uint32_t Rate;
    uint32_t Status;
    FixedText<256> Url;
    FixedText<128> LocalPath;
};

// The process-wide record; its figures change under the run mutex.
DownloadState& Download();
// Zeroes the record (program start).
void ResetDownloadState();
