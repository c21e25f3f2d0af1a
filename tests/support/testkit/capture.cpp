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

const std::regex& LogPrefix() {
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[a-z_]+\.c \d+\])");
    return prefix;
}

}  // namespace

OutputCapture::OutputCapture()
    : out_(std::make_unique<MemoryFile>("captured-out")),
      err_(std::make_unique<MemoryFile>("captured-err")) {
    if (out_->fd() < 0 || err_->fd() < 0) {
        ADD_FAILURE() << "cannot capture the output: " << strerror(errno);
        return;
    }
    // Appending: processes started meanwhile write to the same file at once,
    // and a memory file does not serialise a shared offset between them.
    fcntl(out_->fd(), F_SETFL, O_APPEND);
    fcntl(err_->fd(), F_SETFL, O_APPEND);
    fflush(nullptr);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(out_->fd(), STDOUT_FILENO);
    dup2(err_->fd(), STDERR_FILENO);
}

OutputCapture::~OutputCapture() { Stop(); }

void OutputCapture::Stop() {
    if (savedOut_ < 0) {
        return;
    }
    fflush(nullptr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
}

std::string OutputCapture::Out() const {
    fflush(nullptr);
    return out_->Content();
}

std::string OutputCapture::Err() const {
    fflush(nullptr);
    return err_->Content();
}

std::vector<std::string> LogMessages(const std::string& logText) {
    std::vector<std::string> out;
    auto it = std::sregex_iterator(logText.begin(), logText.end(), LogPrefix());
    const auto end = std::sregex_iterator();
    while (it != end) {
        const size_t start = static_cast<size_t>(it->position() + it->length());
        auto next = std::next(it);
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

bool LogCapture::Has(const std::string& message) const {
    const std::vector<std::string> messages = Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace testkit
