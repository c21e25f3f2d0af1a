// The customization archive of a package: its entry names as read before
// anything is unpacked, and the decision whether an entry stays inside the
// unpack directory.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "oem/zip_entries.h"

namespace {

// A name an unpacker could turn into a path outside its directory: an
// absolute one, a ".." component (either separator), or one that a C
// string would read differently.
bool CouldLeave(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos) {
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t sep = name.find_first_of("/\\", start);
        if (name.compare(start, sep == std::string::npos ? std::string::npos : sep - start, "..") ==
            0) {
            return true;
        }
        if (sep == std::string::npos) {
            return false;
        }
        start = sep + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile archive(data, size);
    std::vector<ZipEntry> entries = {{.Name = "stale", .Symlink = true}};
    const ZipListing listing = ListZipEntries(archive.Path(), &entries);
    FUZZ_CHECK(listing == ZipListing::Listed || listing == ZipListing::NotZip ||
               listing == ZipListing::Malformed);
    if (listing != ZipListing::Listed) {
        return 0;
    }
    for (const ZipEntry& e : entries) {
        FUZZ_CHECK(e.Name.size() <= size);
        if (ZipEntryStaysInside(e)) {
            FUZZ_CHECK(!e.Symlink && !CouldLeave(e.Name));
        }
    }
    return 0;
}
