// Descriptors and size limits of the package code.
#pragma once

#include "common/file_io.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Offsets inside a package are signed 32-bit: a package holds less than 2 GiB.
inline constexpr int64_t kMaxPackageSize = INT32_MAX;

// True when the open file is a regular file of 2 GiB or more.
bool PackageTooLarge(int fd);

// Result of OpenPackageFile for a path that names no regular file.
inline constexpr int kPackageNotRegular = -2;

// Opens the package read-only into fd. A FIFO, socket or device would stall
// a run or read what nobody meant as a package, so anything but a regular
// file is refused without opening it for long: logs and prints "package %s
// is not a regular file" and returns kPackageNotRegular. Returns 0, or -1
// with errno set when the open itself fails (no message).
[[nodiscard]] int OpenPackageFile(const char* path, UniqueFd* fd);
