// The customization archive of a package: its entries as read before
// anything is unpacked (none unless every reader would read them alike),
// and the decision whether an entry stays inside the unpack directory.
#include <cstring>
#include <string>
#include <string_view>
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
    const std::string_view zip(reinterpret_cast<const char*>(data), size);
    std::vector<ZipEntry> entries = {{.Name = "stale", .Symlink = true}};
    // A limit the sizes of an input can reach, so that both outcomes occur.
    const uint64_t limit = 1u << 20;
    const ZipListing listing = ParseZipEntries(zip, limit, &entries);
    FUZZ_CHECK(listing == ZipListing::Listed || listing == ZipListing::NotZip ||
               listing == ZipListing::Malformed || listing == ZipListing::TooLarge);
    if (listing != ZipListing::Listed) {
        FUZZ_CHECK(entries.empty());
        return 0;
    }
    uint64_t total = 0;
    for (const ZipEntry& e : entries) {
        total += e.Size;
        FUZZ_CHECK(e.Name.size() <= size);
        if (ZipEntryStaysInside(e)) {
            FUZZ_CHECK(!e.Symlink && !CouldLeave(e.Name));
        }
    }
    FUZZ_CHECK(total <= limit);
    return 0;
}
