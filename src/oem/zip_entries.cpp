#include "oem/zip_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string_view>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace {

constexpr uint32_t kLocalMagic = 0x04034b50;
constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kEndMagic = 0x06054b50;
constexpr uint32_t kDescriptorMagic = 0x08074b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kDescriptorSize = 16;
// The end record may carry a comment of up to 65535 bytes.
constexpr size_t kEndSearch = kEndSize + 0xFFFF;
// General-purpose flags: encrypted data; sizes after the data.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint8_t kMadeOnUnix = 3;

uint16_t Le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t Le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// True when n bytes at offset at lie within the first size bytes. Never
// adds an offset read from the archive to anything: on a 32-bit device an
// offset near 2^32 would wrap around to a small number.
bool Fits(size_t size, size_t at, size_t n) { return at <= size && n <= size - at; }

// What the central directory says of one entry.
struct CentralEntry {
    ZipEntry entry;
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t localOffset;
};

// The one end record: the last signature within reach of the end, whose
// comment ends exactly at the end of the file. npos when there is none.
size_t FindEnd(std::string_view zip) {
    if (zip.size() < kEndSize) {
        return std::string_view::npos;
    }
    const size_t lowest = zip.size() > kEndSearch ? zip.size() - kEndSearch : 0;
    for (size_t end = zip.size() - kEndSize;; --end) {
        if (Le32(zip, end) == kEndMagic) {
            return zip.size() - end - kEndSize == Le16(zip, end + 20) ? end
                                                                      : std::string_view::npos;
        }
        if (end == lowest) {
            return std::string_view::npos;
        }
    }
}

// The central directory of [offset, limit), which must hold count entries
// and nothing else.
bool ReadCentral(std::string_view zip, size_t offset, size_t limit, unsigned count,
                 std::vector<CentralEntry>* central) {
    size_t at = offset;
    while (at < limit) {
        if (!Fits(limit, at, kCentralSize) || Le32(zip, at) != kCentralMagic) {
            return false;
        }
        const size_t nameLen = Le16(zip, at + 28);
        const size_t rest = static_cast<size_t>(Le16(zip, at + 30)) + Le16(zip, at + 32) + nameLen;
        if (!Fits(limit, at + kCentralSize, rest) || Le16(zip, at + 34) != 0) {
            return false;
        }
        CentralEntry c;
        c.entry.Name = std::string(zip.substr(at + kCentralSize, nameLen));
        const bool unix = static_cast<uint8_t>(zip[at + 5]) == kMadeOnUnix;
        c.entry.Mode = unix ? Le32(zip, at + 38) >> 16 : 0;
        c.entry.Symlink = unix && S_ISLNK(c.entry.Mode);
        c.entry.Size = Le32(zip, at + 24);
        c.flags = Le16(zip, at + 8);
        c.method = Le16(zip, at + 10);
        c.crc = Le32(zip, at + 16);
        c.compressedSize = Le32(zip, at + 20);
        c.localOffset = Le32(zip, at + 42);
        central->push_back(std::move(c));
        at += kCentralSize + rest;
    }
    return at == limit && central->size() == count;
}

// The local header of c at at, agreeing with c; sets next to the byte after
// its data (and descriptor) and data to the start of its data. The data
// must end before limit, the start of the central directory.
bool ReadLocal(std::string_view zip, size_t at, size_t limit, const CentralEntry& c,
               size_t* data, size_t* next) {
    if (at != c.localOffset || !Fits(limit, at, kLocalSize) || Le32(zip, at) != kLocalMagic) {
        return false;
    }
    const uint16_t flags = Le16(zip, at + 6);
    const size_t nameLen = Le16(zip, at + 26);
    const size_t extraLen = Le16(zip, at + 28);
    if (flags != c.flags || Le16(zip, at + 8) != c.method ||
        !Fits(limit, at + kLocalSize, nameLen + extraLen) ||
        zip.substr(at + kLocalSize, nameLen) != c.entry.Name) {
        return false;
    }
    const bool descriptor = (flags & kFlagDescriptor) != 0;
    if (!descriptor && (Le32(zip, at + 14) != c.crc || Le32(zip, at + 18) != c.compressedSize ||
                        Le32(zip, at + 22) != c.entry.Size)) {
        return false;
    }
    *data = at + kLocalSize + nameLen + extraLen;
    if (!Fits(limit, *data, c.compressedSize)) {
        return false;
    }
    *next = *data + c.compressedSize;
    if (descriptor) {
        // Only the form with its signature: without one, a CRC could be
        // taken for a signature by one reader and not by another.
        if (!Fits(limit, *next, kDescriptorSize) || Le32(zip, *next) != kDescriptorMagic ||
            Le32(zip, *next + 4) != c.crc || Le32(zip, *next + 8) != c.compressedSize ||
            Le32(zip, *next + 12) != c.entry.Size) {
            return false;
        }
        *next += kDescriptorSize;
    }
    return true;
}

uint32_t Crc(uint32_t crc, const unsigned char* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

// The data unpacks to exactly the size and CRC of c; inflating stops as
// soon as it would give more.
bool DataMatches(std::string_view data, const CentralEntry& c) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (c.method == kMethodStored) {
        return data.size() == c.entry.Size && Crc(0, in, data.size()) == c.crc;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(data.size());
    unsigned char out[16384];
    uint64_t produced = 0;
    uint32_t crc = 0;
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        ret = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof out - z.avail_out;
        produced += n;
        if (produced > c.entry.Size || (ret == Z_BUF_ERROR && n == 0)) {
            break;
        }
        crc = Crc(crc, out, n);
    }
    const bool whole = ret == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole && produced == c.entry.Size && crc == c.crc;
}

bool HasZipSignature(std::string_view zip) {
    for (const char* sig : {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06"}) {
        if (zip.find(std::string_view(sig, 4)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

ZipListing ParseZipEntries(std::string_view zip, uint64_t maxUnpacked,
                           std::vector<ZipEntry>* entries) {
    entries->clear();
    if (zip.size() < 4 || (Le32(zip, 0) != kLocalMagic && Le32(zip, 0) != kEndMagic)) {
        // Bytes in front of an archive: readers that seek find it, readers
        // that stream from the start do not.
        return HasZipSignature(zip) ? ZipListing::Malformed : ZipListing::NotZip;
    }
    const size_t end = FindEnd(zip);
    if (end == std::string_view::npos || Le16(zip, end + 4) != 0 || Le16(zip, end + 6) != 0 ||
        Le16(zip, end + 8) != Le16(zip, end + 10)) {
        return ZipListing::Malformed;
    }
    const size_t cdSize = Le32(zip, end + 12);
    const size_t cdOffset = Le32(zip, end + 16);
    if (!Fits(end, cdOffset, cdSize) || cdOffset + cdSize != end) {
        return ZipListing::Malformed;
    }
    std::vector<CentralEntry> central;
    if (!ReadCentral(zip, cdOffset, end, Le16(zip, end + 10), &central)) {
        return ZipListing::Malformed;
    }

    uint64_t total = 0;
    for (const CentralEntry& c : central) {
        if ((c.flags & kFlagEncrypted) != 0 ||
            (c.method != kMethodStored && c.method != kMethodDeflated)) {
            return ZipListing::Malformed;
        }
        total += c.entry.Size;
    }

    // The local entries back to back from the first byte up to the
    // directory, each where and as its directory entry says.
    std::vector<std::string_view> data;
    size_t at = 0;
    for (const CentralEntry& c : central) {
        size_t from = 0;
        if (!ReadLocal(zip, at, cdOffset, c, &from, &at)) {
            return ZipListing::Malformed;
        }
        data.push_back(zip.substr(from, c.compressedSize));
    }
    if (at != cdOffset) {
        return ZipListing::Malformed;
    }
    if (total > maxUnpacked) {
        return ZipListing::TooLarge;
    }
    for (size_t i = 0; i < central.size(); ++i) {
        if (!DataMatches(data[i], central[i])) {
            return ZipListing::Malformed;
        }
    }
    for (CentralEntry& c : central) {
        entries->push_back(std::move(c.entry));
    }
    return ZipListing::Listed;
}

ZipListing ListZipEntries(const char* path, uint64_t maxUnpacked, std::vector<ZipEntry>* entries,
                          std::string* bytes) {
    entries->clear();
    bytes->clear();
    // Not blocking on a FIFO put in its place; a link is not followed.
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ZipListing::Unreadable;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxZipArchive) {
        return ZipListing::Malformed;
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    if (ReadFull(fd.get(), bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
        bytes->clear();
        return ZipListing::Unreadable;
    }
    return ParseZipEntries(*bytes, maxUnpacked, entries);
}

bool ZipEntryStaysInside(const ZipEntry& entry) {
    std::string_view name = entry.Name;
    // Unpackers of archives made on other systems take a backslash for a
    // separator too: a ".." between backslashes climbs as well.
    if (entry.Symlink || name.empty() || name.front() == '/' || name.front() == '\\' ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    while (!name.empty()) {
        size_t slash = name.find_first_of("/\\");
        std::string_view part = name.substr(0, slash);
        if (part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        name.remove_prefix(slash + 1);
    }
    return true;
}
