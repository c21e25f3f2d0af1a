// Small file and process helpers shared by the sandbox and its stand-ins.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

using ::UniqueFd;

// Creates a directory and its parents; mode applies to the ones created.
// Returns 0 or -errno.
[[nodiscard]] int MakeDirs(const std::string& path, mode_t mode = 0755);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes data to path (created or truncated). Returns 0 or -errno.
[[nodiscard]] int WriteWholeFile(const std::string& path, std::string_view data,
                                 mode_t mode = 0644);

// Writes data only when path does not exist yet. Returns 0 or -errno.
[[nodiscard]] int WriteFileIfMissing(const std::string& path, std::string_view data,
                                     mode_t mode = 0644);

// Copies a regular file. Returns 0 or -errno.
[[nodiscard]] int CopyFile(const std::string& from, const std::string& to, mode_t mode);

// Writes all of data to fd, retrying short writes. Returns 0 or -errno.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// True when path exists (lstat, symlinks not followed).
bool PathExists(const std::string& path);

// Removes a tree without crossing into other mounted file systems.
// Returns 0 or -errno of the first failure.
[[nodiscard]] int RemoveTree(const std::string& path);

// Quotes one word for a POSIX shell: single quotes, an embedded quote as '\''.
// A newline is written as '$'\n'' so that a quoted line stays one line.
std::string QuoteWord(std::string_view word);

// Splits a line written with QuoteWord words separated by blanks back into
// the words. Returns nullopt for a malformed line.
std::optional<std::vector<std::string>> SplitQuotedLine(std::string_view line);

// Name of a signal without its "SIG" prefix handling: "SIGTERM", or "SIG<n>".
std::string SignalName(int sig);

}  // namespace devsim
