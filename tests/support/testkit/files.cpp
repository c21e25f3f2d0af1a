/*
 * Reads and writes whole files through plain descriptors, and gives tests names and empty
 * directories to work in. The local Fd closes its descriptor on every return, so the loops can
 * leave early. Reads report failure through their result alone, while WriteFile and MakeFreshDir
 * also record a test failure.
 */
#include "testkit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace testkit {

namespace {

// Closes on every path; the test code needs nothing more of an owner.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<std::string> TryReadFile(const std::string& path, size_t max) {
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    while (data.size() < max) {
        // The request shrinks to what max leaves: with max 10 and 4 bytes read, at most 6 more are
        // asked for.
        const ssize_t n = read(in.fd, buf, std::min(sizeof buf, max - data.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // An error midway drops the bytes already read; no partial content is returned.
            return std::nullopt;
        }
        // The end is found by reading, not from a file size, so /proc files and devices work too.
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

std::string ReadFile(const std::string& path, size_t max) {
    return TryReadFile(path, max).value_or(std::string());
}

bool WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    // Must be asked before open(), whose O_CREAT makes the file exist either way.
    const bool existed = access(path.c_str(), F_OK) == 0;
    Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.fd < 0) {
        ADD_FAILURE() << "cannot open " << path << " for writing: " << strerror(errno);
        return false;
    }
    // open() applies the umask; a created file gets the mode asked for.
    if (!existed && fchmod(out.fd, mode) != 0) {
        ADD_FAILURE() << "cannot set the mode of " << path << ": " << strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(out.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": "
                          << (n < 0 ? strerror(errno) : "nothing written");
            return false;
        }
        // write() may take only part of the data; the next round continues after it.
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string CurrentTestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "outside-test";
    }
    // A table case "Cases/ParseTest" with test "Works/Empty" becomes
    // "Cases_ParseTest.Works_Empty".
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return name;
}

void MakeFreshDir(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // The result is also false when the directory is still there, so a removal that failed gets
    // reported here.
    if (!std::filesystem::create_directories(path, ec)) {
        ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
    }
}

}  // namespace testkit
