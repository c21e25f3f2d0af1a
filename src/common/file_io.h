// Whole-buffer reads and writes on descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads until len bytes are in buf or the file ends. Returns the byte count
// (less than len only at end of file) or -1 on a read error.
[[nodiscard]] ssize_t ReadFull(int fd, void* buf, size_t len);

// Writes all len bytes. Returns 0, or -1 on a write error.
[[nodiscard]] int WriteFull(int fd, const void* buf, size_t len);

// Reads up to len bytes at pos, leaving the file offset alone. Returns the
// byte count (less than len only at end of file) or -1 on a read error.
[[nodiscard]] ssize_t ReadFullAt(int fd, void* buf, size_t len, int64_t pos);

// A new file at path, open for reading and writing, with mode: whatever had
// the name is removed first and no link is followed, so a link or FIFO that
// another process put there is replaced, never written through. Returns the
// descriptor, or -1 with errno set.
[[nodiscard]] int OpenFreshFile(const char* path, mode_t mode);

// Writes len bytes at pos, leaving the file offset alone. Returns the count
// written: len on success, less when a later write failed or wrote nothing,
// -1 when the first one did.
[[nodiscard]] ssize_t WriteFullAt(int fd, const void* buf, size_t len, int64_t pos);
