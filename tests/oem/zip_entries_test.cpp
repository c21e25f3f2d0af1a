// Listing a customization archive before it is unpacked: the names an
// unpacker would meet, by local header and by central directory, and the
// archives whose entries cannot all be read.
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

// The archive is a function, not a string, so its bytes are built when the case runs and not while
// the table is initialized.
struct ListingCase {
    const char* name;
    std::function<std::string()> archive;
    ZipListing listing;
    // Central directory names first, then the local headers' in order.
    std::vector<std::string> names;
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// Keeps the first n bytes; substr returns a shorter string whole. In CutInsideTheData the 30-byte
// local header and the 5-byte name leave only 45 of the 200 data bytes within the 80 kept.
std::string Cut(std::string s, size_t n) { return s.substr(0, n); }

const ListingCase kListings[] = {
    {"StoredEntries",
     [] { return MakeZip({{.name = "oem/", .data = ""}, {.name = "oem/a.txt", .data = "abc"}}); },
     ZipListing::Listed, {"oem/", "oem/a.txt", "oem/", "oem/a.txt"}},
    {"CentralAndLocalNamesDiffer",
     [] { return MakeZip({{.name = "oem/a", .data = "x", .centralName = "../a"}}); },
     ZipListing::Listed, {"../a", "oem/a"}},
    {"DescriptorSizesFromTheCentralDirectory",
     [] {
         // The local header of this item has zero sizes, and a 16-byte descriptor follows its
         // data. The next local header starts at 30 + 5 + 100 + 16 = 151, which follows from the
         // size of 100 in the central directory.
         return MakeZip({{.name = "oem/a", .data = std::string(100, 'a'), .descriptor = true},
                         {.name = "oem/b", .data = "b"}});
     },
     ZipListing::Listed, {"oem/a", "oem/b", "oem/a", "oem/b"}},
    {"LocalHeadersOnly", [] { return MakeZip({{.name = "oem/a", .data = "x"}}, false); },
     ZipListing::Listed, {"oem/a"}},
    {"EmptyArchive", [] { return MakeZip({}); }, ZipListing::Listed, {}},
    {"NotAZip", [] { return std::string("plain text, no archive\n"); }, ZipListing::NotZip, {}},
    {"EmptyFile", [] { return std::string(); }, ZipListing::NotZip, {}},
    // The data of the only entry runs past the end of the file.
    {"CutInsideTheData",
     [] { return Cut(MakeZip({{.name = "oem/a", .data = std::string(200, 'a')}}, false), 80); },
     ZipListing::Malformed, {}},
    {"EndRecordPointsElsewhere",
     [] {
         std::string z = MakeZip({{.name = "oem/a", .data = "x"}});
         // The low byte of the end record's directory offset changed.
         z[z.size() - 6] = '\x7f';
         // The directory really starts at 36 (30 header bytes, 5 of name, 1 of data). The changed
         // offset reads 127, past the end of the 109-byte archive.
         return z;
     },
     ZipListing::Malformed, {}},
    // Without the central directory nothing tells where the data ends.
    {"DescriptorWithoutCentralDirectory",
     [] { return MakeZip({{.name = "oem/a", .data = "x", .descriptor = true}}, false); },
     ZipListing::Malformed, {}},
    {"TrailingBytesWithoutCentralDirectory",
     [] { return MakeZip({{.name = "oem/a", .data = "x"}}, false) + "junk"; },
     ZipListing::Malformed, {}},
};

class ZipListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(ZipListingTest, ListsEveryName) {
    const ListingCase& c = GetParam();
    const std::string path = std::string(OEM_TEST_SCRATCH) + "/" + testkit::CurrentTestName();
    // Stops the case if the file was not written: a missing file also gives NotZip, so the NotZip
    // cases would pass without testing anything.
    ASSERT_TRUE(testkit::WriteFile(path, c.archive()));
    // A leftover entry goes in first, so the name comparison fails unless the call clears the
    // list, also for the archive without entries.
    std::vector<ZipEntry> entries = {{.Name = "stale"}};
    EXPECT_EQ(ListZipEntries(path.c_str(), &entries), c.listing);
    // Names are compared only for a Listed result; the empty lists of the other cases say nothing
    // about what entries holds afterwards.
    if (c.listing == ZipListing::Listed) {
        std::vector<std::string> names;
        for (const ZipEntry& e : entries) {
            names.push_back(e.Name);
        }
        EXPECT_EQ(names, c.names);
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipListingTest, testing::ValuesIn(kListings),
                         testkit::CaseName());

TEST(ZipListingTest, MissingFileIsNoArchive) {
    std::vector<ZipEntry> entries;
    EXPECT_EQ(ListZipEntries("/nonexistent/custom.zip", &entries), ZipListing::NotZip);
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
