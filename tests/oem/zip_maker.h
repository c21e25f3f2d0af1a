// Zip archives for the tests, made here byte by byte: stored or deflated
// entries, so that a test can also give an entry a different name in its
// central directory than in its local header, mark it a link, give it a
// mode, or have its headers tell another size than its data unpacks to.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oemtest {

struct ZipItem {
    std::string name;
    std::string data;
    // The name in the central directory; empty: the same as name.
    std::string centralName = "";
    // A symbolic link whose target is data.
    bool symlink = false;
    // Sizes and CRC in a descriptor after the data, zero in the local header.
    bool descriptor = false;
    // Deflated instead of stored.
    bool deflate = false;
    // The unpacked size the headers give; -1: the data's own.
    int64_t declaredSize = -1;
    // The file mode in the central directory; 0: 0100644 (0120777 for a link).
    uint32_t mode = 0;
};

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string Deflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline void Put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
inline void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The bytes of an archive of items, in order, after prefix; without a
// central directory (and its end record) when central is false.
inline std::string MakeZip(const std::vector<ZipItem>& items, bool withCentral = true,
                           const std::string& prefix = "") {
    std::string out = prefix;
    std::string central;
    for (const ZipItem& it : items) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = Crc32(it.data);
        const std::string stored = it.deflate ? Deflate(it.data) : it.data;
        const uint32_t csize = static_cast<uint32_t>(stored.size());
        const uint32_t size = it.declaredSize < 0 ? static_cast<uint32_t>(it.data.size())
                                                  : static_cast<uint32_t>(it.declaredSize);
        const uint32_t method = it.deflate ? 8 : 0;
        const std::string& cname = it.centralName.empty() ? it.name : it.centralName;
        // Local header: version 10, no flags, stored, a fixed time.
        Put32(out, 0x04034b50);
        const uint32_t flags = it.descriptor ? 0x0008 : 0;
        const uint32_t inHeader = it.descriptor ? 0 : 1;
        Put16(out, 20);
        Put16(out, flags);
        Put16(out, method);
        Put16(out, 0);
        Put16(out, 0x5821);
        Put32(out, crc * inHeader);
        Put32(out, csize * inHeader);
        Put32(out, size * inHeader);
        Put16(out, static_cast<uint32_t>(it.name.size()));
        Put16(out, 0);
        out += it.name;
        out += stored;
        if (it.descriptor) {
            Put32(out, 0x08074b50);
            Put32(out, crc);
            Put32(out, csize);
            Put32(out, size);
        }
        // Central entry, made on Unix with the file type in the attributes.
        const uint32_t mode = it.mode != 0 ? it.mode : it.symlink ? 0120777u : 0100644u;
        Put32(central, 0x02014b50);
        Put16(central, 3u << 8 | 30u);
        Put16(central, 20);
        Put16(central, flags);
        Put16(central, method);
        Put16(central, 0);
        Put16(central, 0x5821);
        Put32(central, crc);
        Put32(central, csize);
        Put32(central, size);
        Put16(central, static_cast<uint32_t>(cname.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, mode << 16);
        Put32(central, offset);
        central += cname;
    }
    if (!withCentral) {
        return out;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(items.size()));
    Put16(out, static_cast<uint32_t>(items.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

}  // namespace oemtest
