// Environment blocks for the boot environment tests: a block made from a
// list of variables, its CRC as zlib computes it, and the variables read
// back from a partition's bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nvramtest {

inline uint32_t Le32(const std::string& bytes, size_t at = 0) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

inline std::string PutLe32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>(v >> (8 * i));
    }
    return s;
}

inline uint32_t ZlibCrc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The first size bytes of bytes with the CRC over that size stored in front.
inline std::string Sealed(std::string bytes, size_t size) {
    bytes.replace(0, 4, PutLe32(ZlibCrc(bytes.substr(4, size - 4))));
    return bytes;
}

// A block of size bytes holding the variables ("name=value"), the rest of
// its data area filled with fill, with a valid CRC; extra bytes of padding
// up to total follow it unsealed.
inline std::string EnvBlock(const std::vector<std::string>& vars, size_t size, size_t total,
                            char fill = '\0') {
    std::string data;
    for (const std::string& v : vars) {
        data += v;
        data += '\0';
    }
    data += '\0';
    std::string block = std::string(4, '\0') + data;
    block.resize(size, fill);
    block = Sealed(block, size);
    block.resize(total, fill);
    return block;
}

// True when the partition's bytes start with a block of size bytes whose
// CRC is valid.
inline bool ValidOver(const std::string& bytes, size_t size) {
    return bytes.size() >= size && Le32(bytes) == ZlibCrc(bytes.substr(4, size - 4));
}

// The variables of a block, as a reader of the environment lists them.
inline std::vector<std::string> Variables(const std::string& bytes, size_t size) {
    std::vector<std::string> vars;
    size_t at = 4;
    while (at < size && bytes[at] != '\0') {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos || end > size) {
            end = size;
        }
        vars.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return vars;
}

}  // namespace nvramtest
