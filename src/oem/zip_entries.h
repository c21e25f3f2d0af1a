// The entries of a zip archive, read from the archive itself before any
// unpacking. An archive is taken only when every way of reading it gives the
// same entries: the local headers one after the other from the first byte
// (as a streaming unpacker meets them), the central directory that the one
// end record names (as a seeking unpacker follows it), and the data of each
// entry, inflated here, as long as its headers say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What ListZipEntries found.
enum class ZipListing {
    Listed,     // every entry was read into the list
    NotZip,     // nothing in the file looks like a zip archive
    Unreadable, // no regular file (a link, a FIFO, a directory) or a read failed
    Malformed,  // a zip archive that readers could read differently, or not at all
    TooLarge,   // the entries would unpack to more than the limit
};

struct ZipEntry {
    std::string Name;
    // The entry is a symbolic link (a link made on a Unix system).
    bool Symlink = false;
    // The file mode of an entry made on a Unix system, else 0.
    uint32_t Mode = 0;
    // Bytes the entry unpacks to.
    uint32_t Size = 0;
};

// Largest archive that is read at all: a customization archive is small.
inline constexpr uint64_t kMaxZipArchive = 256 * 1024 * 1024;

// Lists the entries of the archive bytes into entries (cleared first), in
// archive order. Malformed unless the file is, byte for byte: local entries
// back to back from offset 0, the central directory naming each of them in
// the same order with the same name, sizes and flags, the end record right
// after it with the entry count and directory size it holds, and the end
// record's comment up to the last byte; only stored and deflated entries
// whose data unpacks to exactly the size and CRC given. TooLarge when the
// sizes add up to more than maxUnpacked (checked before any inflating).
[[nodiscard]] ZipListing ParseZipEntries(std::string_view zip, uint64_t maxUnpacked,
                                         std::vector<ZipEntry>* entries);

// Reads the regular file at path (not following a link) into bytes and
// parses it. Unreadable when it cannot be read or is no regular file.
[[nodiscard]] ZipListing ListZipEntries(const char* path, uint64_t maxUnpacked,
                                        std::vector<ZipEntry>* entries, std::string* bytes);

// True when an unpacker would write the entry inside the directory it
// unpacks into: a relative name without a ".." component, and no link.
[[nodiscard]] bool ZipEntryStaysInside(const ZipEntry& entry);
