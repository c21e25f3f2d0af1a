// Whole-file reads and writes of the tests, on host paths (inside the device
// sandbox the device's paths are host paths too).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// The content of path, at most max bytes; nullopt when it cannot be opened or
// read.
std::optional<std::string> TryReadFile(const std::string& path, size_t max = SIZE_MAX);
// The content of path, at most max bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path, size_t max = SIZE_MAX);
// Replaces the content of path, creating the missing folders above it; a
// file it creates gets exactly mode (the umask does not apply), an existing
// one keeps its own. A failure is reported as a test failure naming the path;
// returns whether the whole content was written.
bool WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// "Suite.Test" of the running test ("outside-test" between tests), every
// character but letters, digits, ".", "-" and "_" (the "/" of a table's case
// names) turned into "_": a file name of its own per test.
std::string CurrentTestName();
// Removes path with everything below it, then creates it empty (parents too).
void MakeFreshDir(const std::string& path);

}  // namespace testkit
