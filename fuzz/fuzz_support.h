// What every harness shares: the input as a file in memory, the words of a
// command line cut from it, a quiet console and the checks that stop a run.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A property every input must keep: a failed one ends the run as a crash,
// which libFuzzer records with the input.
#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);     \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

namespace fuzz {

// Bytes held by a memory file, opened by path like any other file
// (/proc/self/fd/N), so the functions that read a file read the input.
class MemoryFile {
public:
    MemoryFile(const void* data, size_t size) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0);
        FUZZ_CHECK(size == 0 || write(fd_, data, size) == static_cast<ssize_t>(size));
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    explicit MemoryFile(const std::string& text) : MemoryFile(text.data(), text.size()) {}
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const char* Path() const { return path_.c_str(); }
    int Fd() const { return fd_; }
    // What the file holds now.
    std::string Content() const {
        std::string out;
        char buf[65536];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, at);
            FUZZ_CHECK(n >= 0);
            if (n == 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
    std::string path_;
};

// Bytes in a plain file of a folder of this process's own, for code that
// opens its files without following links (a memory file's name is a link)
// or replaces a file by a new one under the same name.
class DiskFile {
public:
    explicit DiskFile(const std::string& text) : path_(Folder() + "/" + std::to_string(Next())) {
        FILE* f = fopen(path_.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size());
        FUZZ_CHECK(fclose(f) == 0);
    }
    ~DiskFile() { unlink(path_.c_str()); }
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    const char* Path() const { return path_.c_str(); }
    // What the file under the name holds now; empty when there is none.
    std::string Content() const {
        std::string out;
        FILE* f = fopen(path_.c_str(), "rb");
        if (f == nullptr) {
            return out;
        }
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            out.append(buf, n);
        }
        fclose(f);
        return out;
    }

private:
    // Made at the first file, removed (empty) when the process ends.
    static const std::string& Folder() {
        struct Made {
            std::string name;
            Made() {
                char templ[] = "/tmp/fuzz-files-XXXXXX";
                FUZZ_CHECK(mkdtemp(templ) != nullptr);
                name = templ;
            }
            ~Made() { rmdir(name.c_str()); }
        };
        static const Made folder;
        return folder.name;
    }
    static unsigned long Next() {
        static unsigned long n = 0;
        return ++n;
    }

    std::string path_;
};

// The words of a command line: the input cut at its NUL bytes, each word a
// heap block of its exact size so that a read past its end is caught.
class Words {
public:
    Words(const char* argv0, const uint8_t* data, size_t size, size_t maxWords) {
        Add(argv0, strlen(argv0));
        size_t start = 0;
        for (size_t i = 0; i <= size && words_.size() < maxWords + 1; ++i) {
            if (i == size || data[i] == 0) {
                if (i > start || i < size) {
                    Add(reinterpret_cast<const char*>(data + start), i - start);
                }
                start = i + 1;
            }
        }
        argv_ = words_;
        argv_.push_back(nullptr);
    }
    ~Words() {
        for (char* w : words_) {
            free(w);
        }
    }
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }
    // The words as they were made (argv may be permuted by getopt).
    const std::vector<char*>& Original() const { return words_; }
    bool IsWord(const char* p) const {
        for (char* w : words_) {
            if (w == p) {
                return true;
            }
        }
        return false;
    }

private:
    void Add(const char* text, size_t len) {
        char* w = static_cast<char*>(malloc(len + 1));
        FUZZ_CHECK(w != nullptr);
        memcpy(w, text, len);
        w[len] = '\0';
        words_.push_back(w);
    }
    std::vector<char*> words_;
    std::vector<char*> argv_;
};

// A text kept in an N-byte field is NUL-terminated inside it.
template <size_t N>
bool Terminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

// The updater reports on standard output; a harness has nothing to show
// there, and libFuzzer reports on standard error.
inline void QuietConsole() {
    FILE* null = freopen("/dev/null", "w", stdout);
    FUZZ_CHECK(null != nullptr);
}

}  // namespace fuzz

// The start-up of a harness that needs nothing but a quiet console.
#define FUZZ_QUIET_CONSOLE_INIT()                            \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {     \
        fuzz::QuietConsole();                                \
        return 0;                                            \
    }
