// Listing a customization archive before it is unpacked: the entries every
// unpacker would meet alike, the archives that different readers (streaming
// from the first byte, seeking by the end record) would read differently,
// data that unpacks to another size than its headers say, and offsets that
// wrap around on the 32-bit device.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oem/zip_entries.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "zip_maker.h"

namespace {

using oemtest::MakeZip;
using oemtest::ZipItem;

constexpr uint64_t kNoLimit = UINT64_MAX;

struct ListingCase {
    const char* name;
    std::function<std::string()> archive;
    ZipListing listing;
    std::vector<std::string> names;
    uint64_t limit = kNoLimit;
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// Keeps the first n bytes; substr returns a shorter string whole. In CutInsideTheData the 30-byte
// local header and the 5-byte name leave only 45 of the 200 data bytes within the 80 kept.
std::string Cut(std::string s, size_t n) { return s.substr(0, n); }

uint32_t Get32(const std::string& z, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(z[at]) |
                                 static_cast<uint8_t>(z[at + 1]) << 8 |
                                 static_cast<uint8_t>(z[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(z[at + 3])) << 24);
}

std::string Set32(std::string z, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        z[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
    }
    return z;
}

std::string Set16(std::string z, size_t at, uint32_t v) {
    z[at] = static_cast<char>(v & 0xFF);
    z[at + 1] = static_cast<char>(v >> 8 & 0xFF);
    return z;
}

// An end record: entry count, directory size and offset, comment length.
std::string EndRecord(uint32_t count, uint32_t size, uint32_t offset, uint32_t comment) {
    std::string e;
    oemtest::Put32(e, 0x06054b50);
    oemtest::Put32(e, 0);
    oemtest::Put16(e, count);
    oemtest::Put16(e, count);
    oemtest::Put32(e, size);
    oemtest::Put32(e, offset);
    oemtest::Put16(e, comment);
    return e;
}

// One entry "oem/a" holding "x": its local header at 0, its directory
// entry at 36, the end record at 87.
std::string OneEntry() { return MakeZip({{.name = "oem/a", .data = "x"}}); }
constexpr size_t kCentral = 36;
constexpr size_t kEnd = 87;

// Two entries, the second one climbing out, that a reader of the central
// directory sees; the end record counts only the first.
std::string CountSmallerThanDirectory() {
    std::string z = MakeZip({{.name = "oem/a", .data = "A"}, {.name = "../evil", .data = "E"}});
    return Set16(Set16(z, z.size() - 22 + 8, 1), z.size() - 22 + 10, 1);
}

// A second end record after the real one, pointing at the same directory
// with no entries counted.
std::string SecondEndRecord() {
    std::string z = MakeZip({{.name = "oem/a", .data = "A"}, {.name = "../evil", .data = "E"}});
    const size_t end = z.size() - 22;
    return z + EndRecord(0, Get32(z, end + 12), Get32(z, end + 16), 0);
}

const ListingCase kListings[] = {
    {"StoredEntries",
     [] { return MakeZip({{.name = "oem/", .data = ""}, {.name = "oem/a.txt", .data = "abc"}}); },
     ZipListing::Listed, {"oem/", "oem/a.txt"}},
    {"DeflatedEntry",
     [] { return MakeZip({{.name = "oem/a", .data = std::string(5000, 'a'), .deflate = true}}); },
     ZipListing::Listed, {"oem/a"}},
    {"DescriptorSizesFromTheCentralDirectory",
     [] {
         // The local header of this item has zero sizes, and a 16-byte descriptor follows its
         // data. The next local header starts at 30 + 5 + 100 + 16 = 151, which follows from the
         // size of 100 in the central directory.
         return MakeZip({{.name = "oem/a", .data = std::string(100, 'a'), .descriptor = true},
                         {.name = "oem/b", .data = "b"}});
     },
     ZipListing::Listed, {"oem/a", "oem/b"}},
    {"EmptyArchive", [] { return MakeZip({}); }, ZipListing::Listed, {}},
    {"CommentUpToTheEnd",
     [] { return Set16(OneEntry(), kEnd + 20, 4) + "note"; }, ZipListing::Listed, {"oem/a"}},
    {"SizesJustWithinTheLimit",
     [] { return MakeZip({{.name = "oem/a", .data = "abc"}, {.name = "oem/b", .data = "de"}}); },
     ZipListing::Listed, {"oem/a", "oem/b"}, 5},
    {"NotAZip", [] { return std::string("plain text, no archive\n"); }, ZipListing::NotZip, {}},
    {"EmptyFile", [] { return std::string(); }, ZipListing::NotZip, {}},

    // Readers that would see different entries.
    {"CentralAndLocalNamesDiffer",
     [] { return MakeZip({{.name = "oem/a", .data = "x", .centralName = "../a"}}); },
     ZipListing::Malformed, {}},
    {"CountSmallerThanDirectory", CountSmallerThanDirectory, ZipListing::Malformed, {}},
    {"SecondEndRecord", SecondEndRecord, ZipListing::Malformed, {}},
    {"BytesBeforeTheFirstHeader",
     [] { return MakeZip({{.name = "../evil", .data = "E"}}, true, "JUNKJUNK"); },
     ZipListing::Malformed, {}},
    {"GapBetweenEntries",
     [] {
         // The second local header moved 4 bytes on, its directory entry too.
         std::string a = MakeZip({{.name = "oem/a", .data = "A"}}, false);
         std::string z = MakeZip({{.name = "oem/a", .data = "A"}, {.name = "../b", .data = "B"}});
         z.insert(a.size(), "GAP!");
         const size_t end = z.size() - 22;
         const size_t second = Get32(z, end + 16) + 4 + 46 + 5;
         z = Set32(z, second + 42, static_cast<uint32_t>(a.size() + 4));
         return Set32(z, end + 16, Get32(z, end + 16) + 4);
     },
     ZipListing::Malformed, {}},
    {"LocalHeadersOnly", [] { return MakeZip({{.name = "oem/a", .data = "x"}}, false); },
     ZipListing::Malformed, {}},
    {"TrailingBytesAfterTheEndRecord", [] { return OneEntry() + "junk"; },
     ZipListing::Malformed, {}},
    {"CommentShorterThanTheRest",
     [] { return Set16(OneEntry(), kEnd + 20, 2) + "note"; }, ZipListing::Malformed, {}},
    {"CutInsideTheData",
     [] { return Cut(MakeZip({{.name = "oem/a", .data = std::string(200, 'a')}}, false), 80); },
     ZipListing::Malformed, {}},
    {"EndRecordPointsElsewhere",
     [] {
         std::string z = OneEntry();
         // The low byte of the end record's directory offset changed.
         z[z.size() - 6] = '\x7f';
         return z;
     },
     ZipListing::Malformed, {}},
    {"DescriptorWithoutCentralDirectory",
     [] { return MakeZip({{.name = "oem/a", .data = "x", .descriptor = true}}, false); },
     ZipListing::Malformed, {}},

    // Data that unpacks to another size than its headers give.
    {"InflatesBeyondItsSize",
     [] {
         return MakeZip({{.name = "oem/a", .data = std::string(1 << 20, '\0'), .deflate = true,
                          .declaredSize = 1000}});
     },
     ZipListing::Malformed, {}},
    {"InflatesShortOfItsSize",
     [] {
         return MakeZip({{.name = "oem/a", .data = std::string(1000, 'z'), .deflate = true,
                          .declaredSize = 1001}});
     },
     ZipListing::Malformed, {}},
    {"StoredShorterThanItsSize",
     [] { return MakeZip({{.name = "oem/a", .data = "abc", .declaredSize = 4}}); },
     ZipListing::Malformed, {}},
    {"WrongCrc", [] { return Set32(Set32(OneEntry(), 14, 1), kCentral + 16, 1); },
     ZipListing::Malformed, {}},
    {"UnknownMethod", [] { return Set16(Set16(OneEntry(), 8, 12), kCentral + 10, 12); },
     ZipListing::Malformed, {}},
    {"Encrypted", [] { return Set16(Set16(OneEntry(), 6, 1), kCentral + 8, 1); },
     ZipListing::Malformed, {}},
    {"SizesBeyondTheLimit",
     [] { return MakeZip({{.name = "oem/a", .data = "abc"}, {.name = "oem/b", .data = "def"}}); },
     ZipListing::TooLarge, {}, 5},
    // The limit is checked before anything is inflated.
    {"BombBeyondTheLimit",
     [] {
         return MakeZip({{.name = "oem/a", .data = std::string(8 << 20, '\0'), .deflate = true}});
     },
     ZipListing::TooLarge, {}, 1 << 20},
};

class ZipListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(ZipListingTest, ListsEveryEntryOnce) {
    const ListingCase& c = GetParam();
    std::vector<ZipEntry> entries = {{.Name = "stale"}};
    EXPECT_EQ(ParseZipEntries(c.archive(), c.limit, &entries), c.listing);
    std::vector<std::string> names;
    for (const ZipEntry& e : entries) {
        names.push_back(e.Name);
    }
    EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipListingTest, testing::ValuesIn(kListings),
                         testkit::CaseName());

// Offsets and sizes near 2^32: added to a position, they wrap around to a
// small number in 32-bit arithmetic, which the device uses. Each must be
// refused without a byte read outside the archive.
const ListingCase kWraps[] = {
    {"DirectoryOffsetNearTop", [] { return Set32(OneEntry(), kEnd + 16, 0xFFFFFFF0u); },
     ZipListing::Malformed, {}},
    {"DirectoryOffsetAndSizeWrapToTheEnd",
     // 0xFFFFFFA3 + 0xB4 wraps to 87, where the end record lies.
     [] { return Set32(Set32(OneEntry(), kEnd + 16, 0xFFFFFFA3u), kEnd + 12, 0xB4); },
     ZipListing::Malformed, {}},
    {"DirectorySizeNearTop", [] { return Set32(OneEntry(), kEnd + 12, 0xFFFFFFFFu); },
     ZipListing::Malformed, {}},
    {"LocalOffsetNearTop", [] { return Set32(OneEntry(), kCentral + 42, 0xFFFFFFF8u); },
     ZipListing::Malformed, {}},
    {"CompressedSizeWrapsToTheNextHeader",
     // The data at 35 plus 0xFFFFFFFF wraps to 34 on 32 bits.
     [] { return Set32(Set32(OneEntry(), 18, 0xFFFFFFFFu), kCentral + 20, 0xFFFFFFFFu); },
     ZipListing::Malformed, {}},
    {"DescriptorAfterWrappingData",
     [] {
         std::string z = MakeZip({{.name = "oem/a", .data = "x", .descriptor = true}});
         return Set32(z, kCentral + 16 + 20, 0xFFFFFFF0u);
     },
     ZipListing::Malformed, {}},
    {"UnpackedSizesAddUpBeyond32Bits",
     [] {
         std::string z = MakeZip({{.name = "oem/a", .data = "x"}, {.name = "oem/b", .data = "y"}});
         const size_t cd = Get32(z, z.size() - 6);
         // 0x80000000 twice: 2^32, which a 32-bit sum would take for 0.
         z = Set32(Set32(z, 22, 0x80000000u), cd + 24, 0x80000000u);
         return Set32(Set32(z, 36 + 22, 0x80000000u), cd + 51 + 24, 0x80000000u);
     },
     ZipListing::TooLarge, {}, 1u << 31},
};

INSTANTIATE_TEST_SUITE_P(Wraps32, ZipListingTest, testing::ValuesIn(kWraps), testkit::CaseName());

// What lies at the archive's name other than a regular file is not read:
// a link is not followed, a FIFO does not hold the reader up.
struct FileCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& zip)> make;
    ZipListing listing;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFiles[] = {
    {"RegularFile", [](const std::string& p, const std::string& z) { testkit::WriteFile(p, z); },
     ZipListing::Listed},
    {"Missing", [](const std::string&, const std::string&) {}, ZipListing::Unreadable},
    {"LinkToAnArchive",
     [](const std::string& p, const std::string& z) {
         testkit::WriteFile(p + ".target", z);
         std::filesystem::create_symlink(p + ".target", p);
     },
     ZipListing::Unreadable},
    {"Fifo", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
     ZipListing::Unreadable},
    {"Directory",
     [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); },
     ZipListing::Unreadable},
};

class ZipFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(ZipFileTest, ReadsOnlyARegularFile) {
    const std::string dir = std::string(OEM_TEST_SCRATCH) + "/" + testkit::CurrentTestName();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/custom.zip";
    const std::string zip = OneEntry();
    GetParam().make(path, zip);
    std::vector<ZipEntry> entries;
    std::string bytes = "stale";
    EXPECT_EQ(ListZipEntries(path.c_str(), kNoLimit, &entries, &bytes), GetParam().listing);
    EXPECT_EQ(bytes, GetParam().listing == ZipListing::Listed ? zip : "");
}

INSTANTIATE_TEST_SUITE_P(Files, ZipFileTest, testing::ValuesIn(kFiles), testkit::CaseName());

// The mode of an entry made on a Unix system comes along, set-id bits too.
TEST(ZipListingTest, ModeAndLinkOfUnixEntries) {
    std::vector<ZipEntry> entries;
    ASSERT_EQ(ParseZipEntries(MakeZip({{.name = "oem/s", .data = "x", .mode = 0104755},
                                       {.name = "oem/l", .data = "/etc", .symlink = true}}),
                              kNoLimit, &entries),
              ZipListing::Listed);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Mode, 0104755u);
    EXPECT_FALSE(entries[0].Symlink);
    EXPECT_EQ(entries[0].Size, 1u);
    EXPECT_TRUE(entries[1].Symlink);
}

struct InsideCase {
    const char* name;
    ZipEntry entry;
    bool inside;
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

// A parent step counts only as a whole path component: ..hidden and a..b pass, while oem/.. is
// refused although it leads no higher than the starting directory.
const InsideCase kInside[] = {
    {"Relative", {.Name = "oem/manuinfo.txt"}, true},
    {"DotsInsideAName", {.Name = "oem/..hidden/a..b"}, true},
    {"CurrentDirectory", {.Name = "./oem/a"}, true},
    {"Absolute", {.Name = "/etc/profile"}, false},
    {"ParentFirst", {.Name = "../etc/profile"}, false},
    {"ParentInside", {.Name = "oem/../../etc/profile"}, false},
    {"ParentLast", {.Name = "oem/.."}, false},
    {"Empty", {.Name = ""}, false},
    {"Link", {.Name = "oem/etc", .Symlink = true}, false},
};

class ZipEntryInside : public testing::TestWithParam<InsideCase> {};

// The link case has an acceptable name and is refused for its Symlink flag alone, since files
// written below a link land wherever it points.
TEST_P(ZipEntryInside, OnlyRelativeNamesWithoutParentsAndNoLinks) {
    EXPECT_EQ(ZipEntryStaysInside(GetParam().entry), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Names, ZipEntryInside, testing::ValuesIn(kInside), testkit::CaseName());

}  // namespace
