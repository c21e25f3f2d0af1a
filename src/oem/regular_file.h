// Opening the files that other processes could put in place under a fixed
// name in /tmp or /var: never through a link, and only regular files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"

// The regular file at path for reading, or nothing (a link, a FIFO, a
// directory, a device, or no file). A FIFO does not hold the open up.
inline UniqueFile OpenRegularForRead(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UniqueFile();
    }
    UniqueFile f(fdopen(fd.get(), "re"));
    if (f) {
        (void)fd.Release();
    }
    return f;
}

// A new regular file at path for mode ("w", "w+"), whatever lay there
// before removed first; nothing when the name cannot be had.
inline UniqueFile CreateFreshFile(const std::string& path, const char* mode) {
    UniqueFd fd(OpenFreshFile(path.c_str(), 0644));
    UniqueFile f(fd.ok() ? fdopen(fd.get(), mode) : nullptr);
    if (f) {
        (void)fd.Release();
    }
    return f;
}
