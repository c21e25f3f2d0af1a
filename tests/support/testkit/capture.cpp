/*
 * Points a descriptor at a memory file with dup2, so what this process or a child writes there can
 * be read back as text. FdCapture owns the file and an FdRedirect, which keeps a duplicate of the
 * replaced descriptor to put back. The stdout pair shares one capture in a function-local static,
 * so CaptureStdout must come before GetCapturedStdout. The log functions work on a file on disk
 * instead, cutting its text wherever one prefix pattern matches.
 */
#include "testkit/capture.h"
#include "system_double.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "common/log.h"
#include "testkit/files.h"
#include "testkit/memory_file.h"

namespace testkit {

namespace {

// The match ends at the bracket, so whatever follows "]" belongs to the message.
const std::regex& LogPrefix() {
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[a-z_]+\.c \d+\])");
    return prefix;
}

}  // namespace

FdRedirect::FdRedirect(int fd, int source) : fd_(fd) {
    // Text still buffered belongs to the old target and must leave before the switch.
    fflush(nullptr);
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(source, fd_) < 0) {
        ADD_FAILURE() << "cannot redirect descriptor " << fd_ << ": " << strerror(errno);
    }
}

void FdRedirect::Restore() {
    if (saved_ < 0) {
        return;
    }
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    // Makes a second call do nothing, such as the destructor's after Stop.
    saved_ = -1;
}

FdCapture::FdCapture(int fd) : file_(std::make_unique<MemoryFile>("captured")) {
    if (file_->fd() < 0) {
        ADD_FAILURE() << "cannot capture descriptor " << fd << ": " << strerror(errno);
        return;
    }
    redirect_ = std::make_unique<FdRedirect>(fd, file_->fd());
}

FdCapture::~FdCapture() = default;

void FdCapture::Stop() {
    // Null when the memory file could not be made.
    if (redirect_) {
        redirect_->Restore();
    }
}

std::string FdCapture::Text() const {
    fflush(nullptr);
    return file_->Content();
}

namespace {

std::unique_ptr<FdCapture>& StdoutCapture() {
    static std::unique_ptr<FdCapture> capture;
    return capture;
}

}  // namespace

void CaptureStdout() {
    // One left over (a failed assertion skipped its end) is ended first, so
    // that this message reaches the real output.
    const bool leftOver = StdoutCapture() != nullptr;
    StdoutCapture().reset();
    EXPECT_FALSE(leftOver) << "standard output was still captured";
    StdoutCapture() = std::make_unique<FdCapture>(STDOUT_FILENO);
}

std::string GetCapturedStdout() {
    if (StdoutCapture() == nullptr) {
        ADD_FAILURE() << "standard output is not being captured";
        return {};
    }
    // The text is taken first, as the reset destroys the file holding it.
    std::string text = StdoutCapture()->Text();
    StdoutCapture().reset();
    return text;
}

std::vector<std::string> LogMessages(const std::string& logText) {
    std::vector<std::string> out;
    auto it = std::sregex_iterator(logText.begin(), logText.end(), LogPrefix());
    const auto end = std::sregex_iterator();
    while (it != end) {
        const size_t start = static_cast<size_t>(it->position() + it->length());
        auto next = std::next(it);
        // Text before the first prefix is dropped, and line ends stay: prefixes P, Q in "PaLF
        // QbLF", with LF a line break, cut at Q's start.
        const size_t stop = next == end ? logText.size() : static_cast<size_t>(next->position());
        out.push_back(logText.substr(start, stop - start));
        it = next;
    }
    return out;
}

std::string StripLogPrefixes(const std::string& logText) {
    return std::regex_replace(logText, LogPrefix(), "");
}

LogCapture::LogCapture(std::string path) : path_(std::move(path)) {
    CloseUpdateLog();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    EXPECT_EQ(testsupport::OpenUpdateLogAt(path_), 0) << path_;
}

LogCapture::~LogCapture() { CloseUpdateLog(); }

std::string LogCapture::Text() const { return ReadFile(path_); }

// The comparison covers the whole message, including a line break before the next prefix.
bool LogCapture::Has(const std::string& message) const {
    const std::vector<std::string> messages = Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace testkit
