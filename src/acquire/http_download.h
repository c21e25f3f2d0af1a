// HTTP and HTTPS download of the package (the cloud transfer kind).
#pragma once

#include <cstddef>
#include <cstdio>

// Downloads url into /tmp/Program.bin, resuming from the bytes received
// when the server stalls. Returns 0, 2 (too small), 4 (failed), -1 (file or
// handle) or the status-file set-up code. An existing /tmp/Program.bin is
// taken as downloaded.
[[nodiscard]] int HttpDownload(const char* url);

// libcurl write callback: writes the chunk to file (an unbuffered stream),
// flushes it and pauses 1 ms. Returns the item count written.
size_t OnHttpData(char* data, size_t itemSize, size_t itemCount, void* file);
