/*
 * Wraps POSIX file calls so that failures come back as return values, and turns words into one
 * shell-readable line and back. The two whole-file writers differ only in the open flags they give
 * WriteWithFlags, which, like CopyFile, sends its bytes through WriteAll. RemoveTree notes the
 * device of the root and RemoveAt carries it down the recursion. QuoteWord and SplitQuotedLine are
 * a pair: an escape changed in one has to change in the other.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace devsim {

// Creates the prefix before each slash, then path itself: /a/b gives an empty prefix, which is
// skipped, then /a, then /a/b.
int MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return -EINVAL;
    }
    std::string partial;
    partial.reserve(path.size());
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        partial.assign(path, 0, next);
        pos = next + 1;
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return -errno;
        }
    }
    // mkdir reports EEXIST for a plain file too, so the result is looked at once more. stat
    // follows links, which lets a symlink to a directory pass.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return -errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return data;
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

// Drops the written front of the view after each write: of 10 bytes with 4 accepted, the last 6 go
// into the next call. Empty data makes no call and returns 0.
int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

static int WriteWithFlags(const std::string& path, std::string_view data, mode_t mode,
                          int flags) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode));
    if (!fd.ok()) {
        return -errno;
    }
    int rc = WriteAll(fd.get(), data);
    if (rc != 0) {
        return rc;
    }
    // open() applies the umask; the caller asked for this exact mode.
    if (fchmod(fd.get(), mode) != 0) {
        return -errno;
    }
    return 0;
}

int WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
    return WriteWithFlags(path, data, mode, O_CREAT | O_TRUNC);
}

int WriteFileIfMissing(const std::string& path, std::string_view data, mode_t mode) {
    int rc = WriteWithFlags(path, data, mode, O_CREAT | O_EXCL);
    // O_EXCL joins the existence test and the creation in one step. A file already there counts as
    // success and keeps its content and mode.
    return rc == -EEXIST ? 0 : rc;
}

int CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    // The source is opened first, so a missing one fails before O_TRUNC empties the target.
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        return -errno;
    }
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.ok()) {
        return -errno;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        int rc = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
        if (rc != 0) {
            return rc;
        }
    }
    return fchmod(out.get(), mode) == 0 ? 0 : -errno;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

static int RemoveAt(int parentFd, const char* name, dev_t dev) {
    struct stat st {};
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Symlinks end up here since the lookup did not follow them: the link goes, its target
        // stays.
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT ? 0 : -errno;
    }
    // A directory of another file system is a mount point: never descend.
    if (st.st_dev != dev) {
        return -EXDEV;
    }
    // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the lookup.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // fdopendir takes over fd only when it succeeds, so it is closed by hand here, with errno
        // saved before close can change it.
        int err = errno;
        close(fd);
        return -err;
    }
    int first = 0;
    while (struct dirent* ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        int rc = RemoveAt(dirfd(dir), ent->d_name, dev);
        if (rc != 0 && first == 0) {
            first = rc;
        }
    }
    closedir(dir);
    // After a failed child this fails too, as the directory is not empty; first keeps the child's
    // error, which tells the cause.
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) {
        first = -errno;
    }
    return first;
}

int RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : -errno;
    }
    return RemoveAt(AT_FDCWD, path.c_str(), st.st_dev);
}

// The word it's becomes 'it'\''s', and an empty word becomes ''.
std::string QuoteWord(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '\n') {
            out += "'$'\\n''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Joins adjacent pieces into a word until a space outside quotes: 'it'\''s' is read as it, a quote
// and s. A pair of quotes with nothing inside still yields an empty word.
std::optional<std::vector<std::string>> SplitQuotedLine(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        std::string word;
        while (i < line.size() && line[i] != ' ') {
            if (line[i] == '\'') {
                size_t end = line.find('\'', i + 1);
                if (end == std::string_view::npos) {
                    return std::nullopt;
                }
                word.append(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else if (line.substr(i, 2) == "\\'") {
                word += '\'';
                i += 2;
            } else if (line.substr(i, 5) == "$'\\n'") {
                // Has to be tried before the literal branch, which would take the $ alone and
                // leave a backslash and an n from the quoted part.
                word += '\n';
                i += 5;
            } else {
                word += line[i];
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::string SignalName(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev == nullptr) {
        return "SIG" + std::to_string(sig);
    }
    return std::string("SIG") + abbrev;
}

}  // namespace devsim
