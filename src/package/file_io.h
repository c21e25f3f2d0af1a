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
