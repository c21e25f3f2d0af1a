// HTTP and HTTPS download of the package (the cloud transfer kind).
#pragma once

#include <cstddef>
#include <cstdio>

struct UpdateRun;

// Downloads url into /tmp/Program.bin, resuming from the bytes received
// when the server stalls; a resumed answer that does not continue the file
// starts it over, once. The file never grows past the length the server
// announced nor past what /tmp can give. Returns 0, 2 (too small), 4 (failed,
// also for a final answer outside 2xx), -1 (file or handle) or the
// status-file set-up code. An existing /tmp/Program.bin is taken as
// downloaded. The download's figures and status files are those of run.
[[nodiscard]] int HttpDownload(UpdateRun& run, const char* url);

// libcurl write callback: writes the chunk to file (an unbuffered stream),
// flushes it and pauses 1 ms. Returns the item count written.
size_t OnHttpData(char* data, size_t itemSize, size_t itemCount, void* file);
