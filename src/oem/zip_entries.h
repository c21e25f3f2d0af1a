// The entry names of a zip archive, read from the archive itself before any
// unpacking: the names in its local headers (which a streaming unpacker
// follows) and in its central directory (which a seeking one follows).
#pragma once

#include <string>
#include <vector>

// What ListZipEntries found.
enum class ZipListing {
    Listed,     // every entry was read into the list
    NotZip,     // the file does not start like a zip archive (or cannot be read)
    Malformed,  // a zip archive whose entries cannot all be read
};

struct ZipEntry {
    std::string Name;
    // The entry is a symbolic link (a link made on a Unix system).
    bool Symlink = false;
};

// Lists the entries of the archive at path into entries (cleared first).
[[nodiscard]] ZipListing ListZipEntries(const char* path, std::vector<ZipEntry>* entries);

// True when an unpacker would write the entry inside the directory it
// unpacks into: a relative name without a ".." component, and no link.
[[nodiscard]] bool ZipEntryStaysInside(const ZipEntry& entry);
