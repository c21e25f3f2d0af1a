#include "oem/zip_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace {

constexpr uint32_t kLocalMagic = 0x04034b50;
constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kEndMagic = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
// The end record may carry a comment of up to 65535 bytes.
constexpr size_t kEndSearch = kEndSize + 0xFFFF;
// Sizes are read whole: a customization archive is small.
constexpr off_t kMaxArchive = 256 * 1024 * 1024;
// General-purpose flag: sizes follow the data instead of the local header.
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint8_t kMadeOnUnix = 3;

uint16_t Le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t Le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

struct CentralEntry {
    ZipEntry entry;
    uint32_t localOffset;
    uint32_t compressedSize;
};

// The central directory, or false when the end record points at something
// that is not one. found is false when the archive has no end record.
bool ReadCentral(const std::string& zip, std::vector<CentralEntry>* central, bool* found) {
    *found = false;
    if (zip.size() < kEndSize) {
        return true;
    }
    size_t lowest = zip.size() > kEndSearch ? zip.size() - kEndSearch : 0;
    size_t end = zip.size() - kEndSize;
    for (;; --end) {
        if (Le32(zip, end) == kEndMagic) {
            *found = true;
            break;
        }
        if (end == lowest) {
            return true;
        }
    }
    const uint16_t count = Le16(zip, end + 10);
    size_t at = Le32(zip, end + 16);
    for (uint16_t i = 0; i < count; ++i) {
        if (at + kCentralSize > zip.size() || Le32(zip, at) != kCentralMagic) {
            return false;
        }
        const size_t nameLen = Le16(zip, at + 28);
        const size_t next = at + kCentralSize + nameLen + Le16(zip, at + 30) + Le16(zip, at + 32);
        if (next > zip.size()) {
            return false;
        }
        CentralEntry c;
        c.entry.Name = zip.substr(at + kCentralSize, nameLen);
        const uint8_t madeOn = static_cast<uint8_t>(zip[at + 5]);
        const uint32_t mode = Le32(zip, at + 38) >> 16;
        c.entry.Symlink = madeOn == kMadeOnUnix && S_ISLNK(mode);
        c.localOffset = Le32(zip, at + 42);
        c.compressedSize = Le32(zip, at + 20);
        central->push_back(std::move(c));
        at = next;
    }
    return true;
}

}  // namespace

ZipListing ListZipEntries(const char* path, std::vector<ZipEntry>* entries) {
    entries->clear();
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ZipListing::NotZip;
    }
    if (st.st_size > kMaxArchive) {
        return ZipListing::Malformed;
    }
    std::string zip(static_cast<size_t>(st.st_size), '\0');
    if (ReadFull(fd.get(), zip.data(), zip.size()) != static_cast<ssize_t>(zip.size())) {
        return ZipListing::NotZip;
    }
    if (zip.size() < 4 || (Le32(zip, 0) != kLocalMagic && Le32(zip, 0) != kEndMagic)) {
        return ZipListing::NotZip;
    }

    std::vector<CentralEntry> central;
    bool haveCentral = false;
    if (!ReadCentral(zip, &central, &haveCentral)) {
        return ZipListing::Malformed;
    }
    for (const CentralEntry& c : central) {
        entries->push_back(c.entry);
    }

    // The local headers one after the other, as an unpacker that streams
    // the archive meets them; sizes the local header leaves open come from
    // the central directory entry of that header.
    size_t at = 0;
    while (at + 4 <= zip.size() && Le32(zip, at) == kLocalMagic) {
        if (at + kLocalSize > zip.size()) {
            return ZipListing::Malformed;
        }
        const uint16_t flags = Le16(zip, at + 6);
        const size_t nameLen = Le16(zip, at + 26);
        const size_t extraLen = Le16(zip, at + 28);
        const CentralEntry* own = nullptr;
        for (const CentralEntry& c : central) {
            if (c.localOffset == at) {
                own = &c;
                break;
            }
        }
        uint32_t size = Le32(zip, at + 18);
        if ((flags & kFlagDescriptor) != 0) {
            // Where the data ends is known only to the data itself.
            if (own == nullptr) {
                return ZipListing::Malformed;
            }
            size = own->compressedSize;
        }
        const size_t data = at + kLocalSize + nameLen + extraLen;
        if (data > zip.size() || size > zip.size() - data) {
            return ZipListing::Malformed;
        }
        entries->push_back({.Name = zip.substr(at + kLocalSize, nameLen),
                            .Symlink = own != nullptr && own->entry.Symlink});
        at = data + size;
        if ((flags & kFlagDescriptor) != 0) {
            // The descriptor: 12 bytes, or 16 with its optional signature.
            at += at + 4 <= zip.size() && Le32(zip, at) == 0x08074b50 ? 16 : 12;
        }
    }
    if (at < zip.size() && !haveCentral) {
        return ZipListing::Malformed;
    }
    return ZipListing::Listed;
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
