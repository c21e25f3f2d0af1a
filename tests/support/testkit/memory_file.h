// A file in memory (memfd): takes any amount of a program's input or output
// without a pump, so nothing blocks on a full pipe while the test waits.
#pragma once

#include <string>

namespace testkit {

class MemoryFile {
public:
    explicit MemoryFile(const char* name);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // -1 when it could not be made.
    int fd() const { return fd_; }
    // Writes data (appended, like every write to it) and rewinds, for a
    // program to read it from the start.
    bool Fill(const std::string& data);
    // Everything written to it so far, wherever the offset stands.
    std::string Content() const;

private:
    int fd_;
};

}  // namespace testkit
