// The customization archive in the device sandbox: busybox's unzip and tar
// do the unpacking and packing, the stand-ins of loadtools and flash_tool
// record what they are handed. Runs only inside the device sandbox.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "oem/custom.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using oemtest::ZipItem;

// kUnzipLog, kRefusedLog and the message built in EscapingCases spell this path out again, so a
// change here has to be made there too.
constexpr char kArchive[] = "/tmp/custom.zip";
constexpr char kCallsLog[] = "/.devsim/calls.log";
constexpr char kLoadedDir[] = "/.devsim/loaded";

// This device's environment as its driver shows it: two lines hold
// MAC_ADDRESS, the first one counts.
constexpr char kProcEnv[] =
    "bootdelay=1\n"
    "DEVICE_SERIAL_NUMBER=SN-0042\n"
    "MAC_ADDRESS=aa:bb:cc:00:11:22\n"
    "OLD_MAC_ADDRESS=00:00:00:00:00:01\n"
    "BOARD_SERIAL_NUMBER=BSN-7\n";

// A file made for many devices: identity lines of another device, lines
// that only look like them, and a value with colons.
constexpr char kManuInfo[] =
    "DEVICE_SERIAL_NUMBER:OEM-SERIAL\n"
    "MODEL:X5-BOARD-A\n"
    "MAC_ADDRESS:00:00:00:00:00:00\n"
    "VENDOR:Brand: Edition 2\n"
    "BOARD_SERIAL_NUMBER:OEM-BOARD\n"
    "MAC:not an identity key\n"
    "XMAC_ADDRESS:does not begin with one\n";
// Only the identity lines differ from kManuInfo: the device's value replaces the file's, and the
// first colon becomes "=". So "MAC_ADDRESS:00:00:00:00:00:00" turns into
// "MAC_ADDRESS=aa:bb:cc:00:11:22", while the MAC and XMAC_ADDRESS lines stay byte for byte.
constexpr char kManuInfoAdapted[] =
    "DEVICE_SERIAL_NUMBER=SN-0042\n"
    "MODEL:X5-BOARD-A\n"
    "MAC_ADDRESS=aa:bb:cc:00:11:22\n"
    "VENDOR:Brand: Edition 2\n"
    "BOARD_SERIAL_NUMBER=BSN-7\n"
    "MAC:not an identity key\n"
    "XMAC_ADDRESS:does not begin with one\n";

constexpr char kCfgInfo[] = "@@\r\nE_CONFIG_VER:1.00\r\nBRAND:Edition 2\r\n$$\r\n";
// The length 4 is given because the literal holds a zero byte: built from the pointer alone, the
// string would stop after three bytes. With the 300 letters it is 304 bytes long.
const std::string kLogo = std::string("\x1f\x8b\x08\x00", 4) + std::string(300, 'L');
const std::string kRes = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// Has to stay below kLogo and kRes: objects of one source file that need initialising at run time
// are set up in the order they are defined, and this list copies both strings.
const std::vector<ZipItem> kAllFour = {
    {.name = "oem/", .data = ""},
    {.name = "oem/manuinfo.txt", .data = kManuInfo},
    {.name = "oem/cfginfo.txt", .data = kCfgInfo},
    {.name = "oem/bootlogo_non.gz", .data = kLogo},
    {.name = "oem/res.zip", .data = kRes},
};

const char* const kUnzipLog =
    "unzip -o '/tmp/oem.unpack/custom.zip' -d '/tmp/oem.unpack' </dev/null .\n";
const char* const kManuLog = "UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n";

struct CustomCase {
    const char* name;
    // The archive's bytes.
    std::string archive;
    // Calls of loadtools that fail first.
    unsigned failLoadtools;
    // What UPDATE_LoadCustom returns: 0 also when a loadtools call fails or the archive has
    // nothing for the device, 1 for bytes that are no archive, -1 for an entry that would leave
    // /tmp.
    int result;
    // The stand-ins' records, in order.
    std::vector<std::string> calls;
    // What they were handed: "tool/kind" -> bytes.
    std::map<std::string, std::string> loaded;
    // The whole update log, without prefixes.
    std::vector<std::string> log;
    // Nothing but /tmp/oem (and the log) may change; the unpacked files
    // are listed here relative to /tmp.
    std::vector<std::string> unpacked;
};
// GoogleTest finds this overload by the argument's type and shows a failing case by its name, not
// as a dump of the object's bytes.
void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

// In the order the calls must come. The ManuInfo call has to stay first, since
// KeyBeginningWithIdentityKey uses element 0 alone. It names manuinfoTmp.txt, the copy with this
// device's identity, not the unpacked manuinfo.txt.
const std::vector<std::string> kAllCalls = {
    "loadtools 'loadtools' '/tmp/oem/manuinfoTmp.txt' 'ManuInfo'",
    "loadtools 'loadtools' '/tmp/oem/cfginfo.txt' 'CfgInfo'",
    "flash_tool 'flash_tool' 'w' '/tmp/bootlogo_non.gz'",
    "flash_tool 'flash_tool' 'w' '/tmp/res_compress.tar.gz'",
};
// Leaves out the ManuInfo line, because a failing load puts its own message between that line and
// these three.
const std::vector<std::string> kAllLoadLog = {
    "loadtools '/tmp/oem/cfginfo.txt' CfgInfo\n",
    "flash_tool w '/tmp/bootlogo_non.gz'\n",
    "flash_tool w '/tmp/res_compress.tar.gz'\n",
};

// The first list is taken by value, so the caller's vector stays as it was and the extended copy
// is returned.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char* const kRefusedLog = "tar file /tmp/custom.zip failed.\n";

std::vector<CustomCase> Cases() {
    const std::vector<std::string> refused = {kUnzipLog, kRefusedLog};
    return {
        {.name = "AllFourFiles",
         .archive = oemtest::MakeZip(kAllFour),
         .failLoadtools = 0,
         .result = 0,
         .calls = kAllCalls,
         .loaded = {{"loadtools/ManuInfo", kManuInfoAdapted},
                    {"loadtools/CfgInfo", kCfgInfo},
                    {"flash_tool/bootlogo_non.gz", kLogo}},
         .log = Join({kUnzipLog, kManuLog, "loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n"},
                     kAllLoadLog),
         .unpacked = {"bootlogo_non.gz", "res_compress.tar.gz", "oem", "oem/cfginfo.txt",
                      "oem/manuinfo.txt", "oem/manuinfoTmp.txt", "oem/res.zip"}},
        {.name = "KeyBeginningWithIdentityKey",
         .archive = oemtest::MakeZip({{.name = "oem/manuinfo.txt",
                                       .data = "MAC_ADDRESS_WLAN:00:00:00:00:00:09\nX:1\n"}}),
         .failLoadtools = 0,
         .result = 0,
         .calls = {kAllCalls[0]},
         .loaded = {{"loadtools/ManuInfo", "MAC_ADDRESS=aa:bb:cc:00:11:22\nX:1\n"}},
         .log = {kUnzipLog, kManuLog, "loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n"},
         .unpacked = {"oem", "oem/manuinfo.txt", "oem/manuinfoTmp.txt"}},
        {.name = "EmptyArchive",
         .archive = oemtest::MakeZip({}),
         .failLoadtools = 0,
         .result = 0,
         .calls = {},
         .loaded = {},
         .log = {kUnzipLog, kManuLog},
         .unpacked = {}},
        // A directory in place of the file: it cannot be read, so nothing
        // is loaded for it.
        {.name = "ManuInfoIsADirectory",
         .archive = oemtest::MakeZip({{.name = "oem/manuinfo.txt/", .data = ""},
                                      {.name = "oem/cfginfo.txt", .data = kCfgInfo}}),
         .failLoadtools = 0,
         .result = 0,
         .calls = {kAllCalls[1]},
         .loaded = {{"loadtools/CfgInfo", kCfgInfo}},
         .log = {kUnzipLog, kManuLog, "Read MaunInfoFile: /tmp/oem/manuinfo.txt failed\n",
                 "UPDATE_AdaptManuInfo file failed: /tmp/oem/manuinfo.txt.\n",
                 "UPDATE_LoadManuInfo failed.\n", kAllLoadLog[0]},
         .unpacked = {"oem", "oem/manuinfo.txt", "oem/cfginfo.txt"}},
        {.name = "FailingLoadtoolsGoesOn",
         .archive = oemtest::MakeZip(kAllFour),
         .failLoadtools = 1,
         .result = 0,
         .calls = kAllCalls,
         .loaded = {{"loadtools/CfgInfo", kCfgInfo}, {"flash_tool/bootlogo_non.gz", kLogo}},
         .log = Join({kUnzipLog, kManuLog, "loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n",
                      "UPDATE_LoadManuInfo failed.\n"},
                     kAllLoadLog),
         .unpacked = {"bootlogo_non.gz", "res_compress.tar.gz", "oem", "oem/cfginfo.txt",
                      "oem/manuinfo.txt", "oem/manuinfoTmp.txt", "oem/res.zip"}},
        {.name = "NotAnArchive",
         .archive = "this is not a zip archive\n",
         .failLoadtools = 0,
         .result = 1,
         .calls = {},
         .loaded = {},
         .log = refused,
         .unpacked = {}},
    };
}

// Archives refused before anything is unpacked: nothing lands anywhere or
// is handed over, and the log says why.
struct RefusedArchive {
    const char* name;
    std::string archive;
    // What the log line says after "custom archive /tmp/custom.zip: ".
    std::string why;
};

const char* const kUnlisted = "entries cannot be listed, not unpacked";

std::string Leaves(const std::string& shown) {
    return "entry \"" + shown + "\" would leave /tmp, not unpacked";
}

uint32_t Get32(const std::string& z, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(z[at]) |
                                 static_cast<uint8_t>(z[at + 1]) << 8 |
                                 static_cast<uint8_t>(z[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(z[at + 3])) << 24);
}
void Put32At(std::string& z, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        z[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
    }
}

// A two-entry archive whose second entry climbs out and lies behind a few
// bytes that are no header, so that a reader of the local headers stops
// before it, while a reader of the whole central directory finds it. The
// end record counts only the first entry, or a second end record that
// counts none follows the real one.
std::string WithEvilSecond(bool countOne, bool fakeEnd) {
    const oemtest::ZipItem first = {.name = "oem/cfginfo.txt", .data = kCfgInfo};
    std::string z = oemtest::MakeZip({first, {.name = "x/../../evil", .data = "evil\n"}});
    const size_t firstSize = oemtest::MakeZip({first}, false).size();
    z.insert(firstSize, "GAP!");
    size_t end = z.size() - 22;
    const uint32_t cd = Get32(z, end + 16) + 4;
    Put32At(z, end + 16, cd);
    const size_t second = cd + 46 + first.name.size();
    Put32At(z, second + 42, Get32(z, second + 42) + 4);
    if (countOne) {
        z[end + 8] = 1;
        z[end + 10] = 1;
    }
    if (fakeEnd) {
        z += z.substr(end, 8) + std::string(4, '\0') + z.substr(end + 12, 8) + std::string(2, '\0');
    }
    return z;
}

std::vector<RefusedArchive> RefusedArchives() {
    using oemtest::MakeZip;
    return {
        {"DotDotEntry",
         MakeZip({{.name = "oem/manuinfo.txt", .data = kManuInfo},
                  {.name = "oem/../../etc/profile", .data = "evil\n"}}),
         Leaves("oem/../../etc/profile")},
        // Backslashes separate the parts of a name for some unpackers.
        {"BackslashDotDotEntry",
         MakeZip({{.name = "oem/manuinfo.txt", .data = kManuInfo},
                  {.name = "oem/.x/..\\etc\\profile", .data = "evil\n"}}),
         Leaves("oem/.x/..\\\\etc\\\\profile")},
        {"AbsoluteEntry",
         MakeZip({{.name = "/etc/profile", .data = "evil\n"},
                  {.name = "oem/cfginfo.txt", .data = kCfgInfo}}),
         Leaves("/etc/profile")},
        // A link could lead a later entry anywhere.
        {"SymlinkEntry",
         MakeZip({{.name = "oem/etc", .data = "/etc", .symlink = true},
                  {.name = "oem/etc/profile", .data = "evil\n"}}),
         Leaves("oem/etc")},
        // An unpacker that follows the central directory would see the
        // other name than one that follows the local headers.
        {"DotDotOnlyInCentralDirectory",
         MakeZip({{.name = "oem/cfginfo.txt", .data = kCfgInfo,
                   .centralName = "../var/log/cfginfo.txt"}}),
         kUnlisted},
        {"DotDotOnlyInLocalHeader",
         MakeZip({{.name = "../var/log/cfginfo.txt", .data = kCfgInfo,
                   .centralName = "oem/cfginfo.txt"}}),
         kUnlisted},
        // unzip reads the whole central directory, whatever the end
        // record counts, and takes the last end record.
        {"EndRecordCountsFewer", WithEvilSecond(true, false), kUnlisted},
        {"SecondEndRecord", WithEvilSecond(false, true), kUnlisted},
        // unzip finds an archive behind other bytes by its end record.
        {"BytesBeforeTheArchive",
         MakeZip({{.name = "x/../../evil", .data = "evil\n"}}, true, "#!/bin/sh\nexit 0\n"),
         kUnlisted},
        // Headers that give 1000 bytes for 20 MiB of data: unzip writes
        // what the data holds.
        {"DataLargerThanItsSize",
         MakeZip({{.name = "oem/res.zip", .data = std::string(20 << 20, '\0'), .deflate = true,
                   .declaredSize = 1000}}),
         kUnlisted},
        // Only the oem directory is unpacked: a package or an updater of
        // the archive's own never reaches /tmp.
        {"TopLevelPackage",
         MakeZip({{.name = "oem/cfginfo.txt", .data = kCfgInfo},
                  {.name = "Program.bin", .data = "not the verified package"}}),
         "entry \"Program.bin\" is not below oem/, not unpacked"},
        {"TopLevelUpdater", MakeZip({{.name = "./busybox", .data = "#!/bin/sh\n"}}),
         "entry \"./busybox\" is not below oem/, not unpacked"},
        {"FilesOutsideOem",
         MakeZip({{.name = "readme.txt", .data = "nothing for this device\n"}}),
         "entry \"readme.txt\" is not below oem/, not unpacked"},
        {"OemAsAFile", MakeZip({{.name = "oem", .data = "x"}}),
         "entry \"oem\" is not below oem/, not unpacked"},
        // unzip would ask whether to replace the first one.
        {"DuplicateEntry",
         MakeZip({{.name = "oem/cfginfo.txt", .data = kCfgInfo},
                  {.name = "oem//./cfginfo.txt", .data = "second\n"}}),
         "entry \"oem//./cfginfo.txt\" comes twice, not unpacked"},
        {"DeviceNode", MakeZip({{.name = "oem/null", .data = "", .mode = 020666}}),
         "entry \"oem/null\" is no file or directory, not unpacked"},
    };
}

std::vector<CustomCase> RefusedCases() {
    std::vector<CustomCase> cases;
    for (const RefusedArchive& e : RefusedArchives()) {
        cases.push_back({.name = e.name,
                         .archive = e.archive,
                         .failLoadtools = 0,
                         .result = -1,
                         .calls = {},
                         .loaded = {},
                         .log = {kUnzipLog, "custom archive /tmp/custom.zip: " + e.why + "\n",
                                 kRefusedLog},
                         .unpacked = {}});
    }
    return cases;
}

// Every file and directory of the device outside the programs and
// libraries, with its size and change time.
std::map<std::string, std::string> DeviceFiles() {
    std::map<std::string, std::string> files;
    for (const char* top : {"/tmp", "/var", "/etc", "/root", "/mnt", "/program", "/bin", "/sbin"}) {
        // With an error code, a missing or unreadable directory ends the walk of that tree instead
        // of throwing; increment(ec) is used in place of ++ for the same reason.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            // lstat describes a link itself, not its target, so a new or replaced link shows up as
            // well. The nanoseconds tell apart two writes of equal size within one second: 12
            // bytes changed at 100 s and 5 ns read "12 100.5".
            if (lstat(it->path().c_str(), &st) == 0) {
                // A directory changes whenever an entry comes: what counts
                // is what is in it.
                files[it->path().string()] = S_ISDIR(st.st_mode) ? "dir" :
                                             std::to_string(st.st_size) + " " +
                                             std::to_string(st.st_mtim.tv_sec) + "." +
                                             std::to_string(st.st_mtim.tv_nsec);
            }
        }
    }
    return files;
}

// The paths that came, went or changed between two listings.
std::vector<std::string> Changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    // This pass finds new and changed paths, the next one those that vanished. With before {a: "1
    // 5.0", b: "2 5.0"} and after {a: "1 6.0", c: "dir"} the result is "a", "c", "b (gone)".
    for (const auto& [path, what] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != what) {
            out.push_back(path);
        }
    }
    for (const auto& [path, what] : before) {
        if (after.count(path) == 0) {
            out.push_back(path + " (gone)");
        }
    }
    return out;
}

// An empty /tmp, no stand-in records, this device's environment.
void ResetDevice() {
    for (const char* p : {"/tmp", kLoadedDir, "/.devsim/fail"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p, ec)) {
            fs::remove_all(e.path(), ec);
        }
    }
    fs::remove(kCallsLog);
    ASSERT_TRUE(testkit::WriteFile("/proc/env", kProcEnv));
}

class LoadCustom : public testing::TestWithParam<CustomCase> {
protected:
    void SetUp() override { ResetDevice(); }
};

TEST_P(LoadCustom, HandsEachFileToItsTool) {
    const CustomCase& c = GetParam();
    // Written before the first listing, so the archive's arrival is no change, but altering or
    // deleting it during the call would be one.
    ASSERT_TRUE(testkit::WriteFile(kArchive, c.archive));
    if (c.failLoadtools != 0) {
        ASSERT_TRUE(testkit::WriteFile("/.devsim/fail/loadtools", std::to_string(c.failLoadtools)));
    }
    std::map<std::string, std::string> before = DeviceFiles();
    int result;
    std::vector<std::string> log;
    {
        // The messages are fetched while the capture is alive, and the log is closed before the
        // second listing is taken.
        testkit::LogCapture capture("/var/log/update.log");
        result = UPDATE_LoadCustom(kArchive);
        log = capture.Messages();
        CloseUpdateLog();
    }
    std::map<std::string, std::string> after = DeviceFiles();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(testkit::Lines(testkit::ReadFile(kCallsLog)), c.calls);
    for (const auto& [what, bytes] : c.loaded) {
        EXPECT_EQ(testkit::TryReadFile(std::string(kLoadedDir) + "/" + what), bytes) << what;
    }
    // Only what the case names was handed over.
    size_t handed = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kLoadedDir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        handed += it->is_regular_file() ? 1 : 0;
    }
    // The logo stands for both flash_tool files: a case that lists it must also get the resource
    // archive. AllFourFiles thus expects 3 + 1 = 4 files, FailingLoadtoolsGoesOn 2 + 1 = 3. A case
    // with only one of the two would need another rule here.
    const bool resources = c.loaded.count("flash_tool/bootlogo_non.gz") != 0;
    EXPECT_EQ(handed, c.loaded.size() + (resources ? 1 : 0));
    if (resources) {
        // The resource archive holds the bare res.zip, unchanged.
        testkit::ProcessResult listing = testkit::RunProcess(
            {"/bin/tar", "tzf", std::string(kLoadedDir) + "/flash_tool/res_compress.tar.gz"});
        // The bare name matters: a listing of "oem/res.zip" would fail.
        EXPECT_EQ(listing.out, "res.zip\n") << listing.err;
        testkit::ProcessResult content = testkit::RunProcess(
            {"/bin/tar", "xzOf", std::string(kLoadedDir) + "/flash_tool/res_compress.tar.gz",
             "res.zip"});
        EXPECT_EQ(content.out, kRes) << content.err;
    }

    // Outside /tmp/oem only the named files have come, nothing changed.
    for (const std::string& name : c.unpacked) {
        EXPECT_TRUE(after.count("/tmp/" + name) != 0) << name;
    }
    // The expected paths are dropped from both listings, so whatever is left must be identical.
    // substr(5) cuts off "/tmp/", turning "/tmp/oem/res.zip" into "oem/res.zip" for the lookup.
    // Directories are looked up like files, which is why the cases name "oem" itself.
    for (std::map<std::string, std::string>* files : {&before, &after}) {
        std::erase_if(*files, [&](const auto& entry) {
            const std::string& p = entry.first;
            return p == "/var/log/update.log" ||
                   (p.rfind("/tmp/", 0) == 0 &&
                    std::find(c.unpacked.begin(), c.unpacked.end(), p.substr(5)) !=
                        c.unpacked.end());
        });
    }
    // Compared with an empty list rather than tested with empty(), so that a failure prints the
    // offending paths.
    EXPECT_EQ(Changes(before, after), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Archives, LoadCustom, testing::ValuesIn(Cases()), testkit::CaseName());
INSTANTIATE_TEST_SUITE_P(Refused, LoadCustom, testing::ValuesIn(RefusedCases()),
                         testkit::CaseName());

// The result and log of one UPDATE_LoadCustom on /tmp/custom.zip.
struct LoadOutcome {
    int result;
    std::vector<std::string> log;
};
LoadOutcome LoadArchive() {
    testkit::LogCapture capture("/var/log/update.log");
    LoadOutcome o{UPDATE_LoadCustom(kArchive), {}};
    o.log = capture.Messages();
    CloseUpdateLog();
    return o;
}

std::vector<std::string> TmpEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Set-user-id and set-group-id bits of the archive are dropped; the rest of
// each mode stays.
TEST(LoadCustomModes, SetIdBitsDropped) {
    ResetDevice();
    ASSERT_TRUE(testkit::WriteFile(
        kArchive, oemtest::MakeZip({{.name = "oem/", .data = "", .mode = 042755},
                                    {.name = "oem/tool", .data = "#!/bin/sh\n", .mode = 0106755},
                                    {.name = "oem/cfginfo.txt", .data = kCfgInfo, .mode = 0100640}})));
    LoadOutcome o = LoadArchive();
    EXPECT_EQ(o.result, 0);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/oem/tool", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat("/tmp/oem/cfginfo.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat("/tmp/oem", &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(testkit::TryReadFile(std::string(kLoadedDir) + "/loadtools/CfgInfo"), kCfgInfo);
}

// What lies at the archive's name must be a regular file: a link to an
// archive is not followed, a FIFO is not waited on.
struct ArchiveFileCase {
    const char* name;
    void (*make)(const std::string& zip);
};
void PrintTo(const ArchiveFileCase& c, std::ostream* os) { *os << c.name; }

const ArchiveFileCase kArchiveFiles[] = {
    {"LinkToAnArchive",
     [](const std::string& zip) {
         ASSERT_TRUE(testkit::WriteFile("/tmp/other.zip", zip));
         fs::create_symlink("/tmp/other.zip", kArchive);
     }},
    {"Fifo", [](const std::string&) { ASSERT_EQ(mkfifo(kArchive, 0600), 0); }},
    {"Directory", [](const std::string&) { fs::create_directory(kArchive); }},
};

class ArchiveFile : public testing::TestWithParam<ArchiveFileCase> {};

TEST_P(ArchiveFile, RefusedWithoutUnpacking) {
    ResetDevice();
    GetParam().make(oemtest::MakeZip(kAllFour));
    const std::vector<std::string> before = TmpEntries();
    LoadOutcome o = LoadArchive();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.log, (std::vector<std::string>{
                         kUnzipLog,
                         "custom archive /tmp/custom.zip: no regular file or unreadable, not "
                         "unpacked\n",
                         kRefusedLog}));
    EXPECT_EQ(TmpEntries(), before);
    EXPECT_FALSE(fs::exists(kCallsLog));
}

INSTANTIATE_TEST_SUITE_P(Files, ArchiveFile, testing::ValuesIn(kArchiveFiles),
                         testkit::CaseName());

// On a /tmp of 32 MiB (RAM on the device) an archive of 40 KiB that
// unpacks to 40 MiB is refused before a byte is unpacked; one that fits is
// unpacked there.
TEST(LoadCustomSpace, BoundedByWhatTmpCanSpare) {
    ResetDevice();
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=32m"), 0) << strerror(errno);
    struct Unmount {
        ~Unmount() { umount2("/tmp", MNT_DETACH); }
    } unmount;

    ASSERT_TRUE(testkit::WriteFile(
        kArchive, oemtest::MakeZip({{.name = "oem/res.zip", .data = std::string(40 << 20, '\0'),
                                     .deflate = true}})));
    LoadOutcome o = LoadArchive();
    EXPECT_EQ(o.result, -1);
    ASSERT_EQ(o.log.size(), 3u);
    EXPECT_EQ(o.log[1].rfind("custom archive /tmp/custom.zip: unpacks to more than the ", 0), 0u)
        << o.log[1];
    EXPECT_NE(o.log[1].find(" bytes /tmp can spare, not unpacked\n"), std::string::npos)
        << o.log[1];
    EXPECT_EQ(TmpEntries(), (std::vector<std::string>{kArchive}));
    struct statvfs st {};
    ASSERT_EQ(statvfs("/tmp", &st), 0);
    EXPECT_LT((st.f_blocks - st.f_bfree) * st.f_frsize, 1u << 20);

    ASSERT_TRUE(testkit::WriteFile(
        kArchive, oemtest::MakeZip({{.name = "oem/res.zip", .data = std::string(8 << 20, '\0'),
                                     .deflate = true}})));
    o = LoadArchive();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(fs::file_size("/tmp/oem/res.zip"), 8u << 20);
}

struct CfgInfoCase {
    const char* name;
    bool present;
    int failStatus;  // 0: loadtools succeeds
    // The tool's exit status comes back unchanged, here 3, whereas UPDATE_LoadCustom returns 0
    // despite a failing loadtools. A missing file counts as success.
    int result;
    std::vector<std::string> calls;
};
void PrintTo(const CfgInfoCase& c, std::ostream* os) { *os << c.name; }

// Inside single quotes a shell word cannot hold a quote, so it is closed, an escaped quote added,
// and opened again: cfg's is recorded as cfg'\''s.
const CfgInfoCase kCfgInfoCases[] = {
    {"Loaded", true, 0, 0, {"loadtools 'loadtools' '/tmp/my cfg'\\''s.txt' 'CfgInfo'"}},
    {"NoFileNoCall", false, 0, 0, {}},
    {"ToolFailureIsTheResult", true, 3, 3,
     {"loadtools 'loadtools' '/tmp/my cfg'\\''s.txt' 'CfgInfo'"}},
};

class LoadCfgInfo : public testing::TestWithParam<CfgInfoCase> {};

// A path with a blank and a quote reaches loadtools as one word.
TEST_P(LoadCfgInfo, RunsLoadtoolsForAnExistingFile) {
    const CfgInfoCase& c = GetParam();
    const std::string path = "/tmp/my cfg's.txt";
    // This fixture has no SetUp, so the test clears these itself. An old log would add calls, and
    // an old file would make NoFileNoCall run the tool.
    fs::remove(kCallsLog);
    fs::remove(path);
    if (c.present) {
        ASSERT_TRUE(testkit::WriteFile(path, kCfgInfo));
    }
    if (c.failStatus != 0) {
        // The first number is how many calls fail, the second the status they exit with: "1 3"
        // makes one call end with 3. LoadCustom writes the count alone.
        ASSERT_TRUE(testkit::WriteFile("/.devsim/fail/loadtools",
                                       "1 " + std::to_string(c.failStatus)));
    }
    EXPECT_EQ(UPDATE_LoadCfgInfo(path.c_str()), c.result);
    EXPECT_EQ(testkit::Lines(testkit::ReadFile(kCallsLog)), c.calls);
    if (c.present) {
        EXPECT_EQ(testkit::TryReadFile(std::string(kLoadedDir) + "/loadtools/CfgInfo"), kCfgInfo);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadCfgInfo, testing::ValuesIn(kCfgInfoCases),
                         testkit::CaseName());

}  // namespace
