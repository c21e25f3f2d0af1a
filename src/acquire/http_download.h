// HTTP and HTTPS download of the package (the cloud transfer kind).
#pragma once

// Downloads url into /tmp/Program.bin. Returns 0, 2 (too small), 4 (failed),
// -1 (file or handle) or the status-file set-up code.
[[nodiscard]] int HttpDownload(const char* url);
