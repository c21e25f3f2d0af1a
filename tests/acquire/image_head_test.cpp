// Runs in the device sandbox: GetImageHead looks for /.pub_key.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "acquire/transfer.h"
#include "cmdline/params.h"
#include "common/run_status.h"
#include "common/unique_fd.h"
#include "package/package.h"
#include "flash/layout.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "/mnt/pkg/Program.bin";

// Pads the text with zero bytes to exactly kHeadSize, so whatever a case appends starts at that
// offset in the package. Text longer than kHeadSize would be cut.
std::string Head(const std::string& text) {
    std::string block = text;
    block.resize(kHeadSize, '\0');
    return block;
}

// One package and one set of parameters, with what GetImageHead must return, print and leave in
// the caller's buffers. Parts that are not read must keep the caller's fill.
struct HeadCase {
    const char* name;
    uint16_t trans;
    std::optional<std::string> file;  // the package; nullopt: missing
    bool pubKey;
    uint16_t updateType;
    uint16_t checkFlag;
    int result;
    const char* consoleEnd;   // the console ends with this
    size_t headBytes;         // bytes of the head that come from the file
    bool compatRead;
};

const std::string kFullHead = Head("KQLTV700R015B05$x$B0131P05$123$key$plain");
// The text before the padding has 13 characters, hence kCompatSize - 13 zero bytes; a change to
// the text needs the same change to that number, or a signature block appended after it shifts.
const std::string kCompat = std::string("X5-BOARD-A$Y7") + std::string(kCompatSize - 13, '\0');

// With a key present, the signature is read when the update type is 0x083 or the check flag is 1,
// and skipped for 0x0C3 with flag 0. The skipping case has no block in its package and still
// returns 0, which shows that the block was not asked for; the two reading cases carry a zeroed
// block and return -1.
const HeadCase kHeadCases[] = {
    {.name = "ShortPackageAccepted", .trans = TRANS_LOCAL, .file = std::string(100, 'h'),
     .pubKey = false, .updateType = 0x0C3, .checkFlag = 0, .result = 0, .consoleEnd = "",
     .headBytes = 100, .compatRead = false},
    {.name = "HeadAndCompatRead", .trans = TRANS_LOCAL, .file = kFullHead + kCompat,
     .pubKey = false, .updateType = 0x083, .checkFlag = 1, .result = 0, .consoleEnd = "",
     .headBytes = kHeadSize, .compatRead = true},
    {.name = "MissingPackage", .trans = TRANS_LOCAL, .file = std::nullopt, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 0, .result = -3,
     .consoleEnd = "Get version failed (error No such file or directory)\n", .headBytes = 0,
     .compatRead = false},
    // No key on the device: no signature block is read, whatever the flags.
    {.name = "NoKeyNoSignature", .trans = TRANS_LOCAL, .file = kFullHead + kCompat,
     .pubKey = false, .updateType = 0x083, .checkFlag = 1, .result = 0, .consoleEnd = "",
     .headBytes = kHeadSize, .compatRead = true},
    // A first stage that only relaunches leaves the signature to the second.
    {.name = "FirstStageSkipsSignature", .trans = TRANS_LOCAL, .file = kFullHead + kCompat,
     .pubKey = true, .updateType = 0x0C3, .checkFlag = 0, .result = 0, .consoleEnd = "",
     .headBytes = kHeadSize, .compatRead = true},
    // An all-zero signature block is refused by the public-key operation.
    {.name = "SecondStageReadsSignature", .trans = TRANS_LOCAL,
     .file = kFullHead + kCompat + std::string(kSigBlockSize, '\0'), .pubKey = true,
     .updateType = 0x083, .checkFlag = 0, .result = -1,
     .consoleEnd = "Decrypt sha256 data failed!\n", .headBytes = kHeadSize, .compatRead = true},
    {.name = "CheckOnlyReadsSignature", .trans = TRANS_LOCAL,
     .file = kFullHead + kCompat + std::string(kSigBlockSize, '\0'), .pubKey = true,
     .updateType = 0x0C3, .checkFlag = 1, .result = -1,
     .consoleEnd = "Decrypt sha256 data failed!\n", .headBytes = kHeadSize, .compatRead = true},
    // Kind 2 fetches nothing and reads the package where it lies.
    {.name = "KindTwoInPlace", .trans = TRANS_NONE, .file = kFullHead, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 0, .result = 0, .consoleEnd = "",
     .headBytes = kHeadSize, .compatRead = false},
    // No URL: the download fails before any transfer, and nothing is read.
    {.name = "CloudWithoutUrl", .trans = TRANS_CLOUD, .file = kFullHead, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 0, .result = 4,
     .consoleEnd = "Get remote bin file failed.\n", .headBytes = 0, .compatRead = false},
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// Starts and ends each test without a package and without a key. LoggedHeadHidesTheKeyText uses
// the same fixture as a TEST_F, so it has no parameter and must not call GetParam().
class ImageHeadTest : public ::testing::TestWithParam<HeadCase> {
protected:
    void SetUp() override {
        fs::remove_all("/mnt/pkg");
        fs::remove("/.pub_key");
    }
    void TearDown() override {
        fs::remove_all("/mnt/pkg");
        fs::remove("/.pub_key");
    }
};

TEST_P(ImageHeadTest, ReadsTheBlocksTheRunNeeds) {
    const HeadCase& c = GetParam();
    if (c.file) {
        testkit::WriteFile(kPackage, *c.file);
    }
    if (c.pubKey) {
        testkit::WriteFile("/.pub_key", "N = C7\nE = 03\n");
    }
    // What the caller put in the buffers shows where nothing was read.
    char head[kHeadSize];
    char compat[kCompatSize];
    uint8_t digSig[kDigSigBufSize] = {};
    memset(head, 'Z', sizeof head);
    memset(compat, 'Z', sizeof compat);

    testkit::CaptureStdout();
    UpdateRun run;
    UpdateParams params{};
    params.TransType = c.trans;
    params.CheckFlag = c.checkFlag;
    params.UpdateType = c.updateType;
    int result = GetImageHead(run, params, kPackage, head, compat, digSig);
    std::string console = testkit::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    ASSERT_GE(console.size(), strlen(c.consoleEnd)) << console;
    EXPECT_EQ(console.substr(console.size() - strlen(c.consoleEnd)), c.consoleEnd) << console;
    std::string expectedHead = c.file ? c.file->substr(0, c.headBytes) : "";
    expectedHead.resize(kHeadSize, 'Z');
    EXPECT_EQ(std::string(head, kHeadSize), expectedHead);
    EXPECT_EQ(std::string(compat, kCompatSize),
              c.compatRead ? kCompat : std::string(kCompatSize, 'Z'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digSig), sizeof digSig),
              std::string(sizeof digSig, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageHeadTest, ::testing::ValuesIn(kHeadCases),
                         testkit::CaseName());

// An unsigned package on a device without the key file, under both settings
// of the build: the default installs it, a build that requires signatures
// refuses it in every kind of run, and a key file lets both read on.
struct KeyPolicyCase {
    const char* name;
    UnsignedPackages policy;
    bool pubKey;
    uint16_t updateType;
    uint16_t checkFlag;
    int result;
    const char* console;
};

constexpr char kRefusedLine[] =
    "Package refused: no public key /.pub_key on the device, and this updater installs signed "
    "packages only.\n";

const KeyPolicyCase kKeyPolicyCases[] = {
    {.name = "DefaultFirstStage", .policy = UnsignedPackages::Accepted, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 0, .result = 0, .console = ""},
    {.name = "DefaultCheckOnly", .policy = UnsignedPackages::Accepted, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 1, .result = 0, .console = ""},
    {.name = "DefaultSecondStage", .policy = UnsignedPackages::Accepted, .pubKey = false,
     .updateType = 0x083, .checkFlag = 0, .result = 0, .console = ""},
    {.name = "RequiredFirstStage", .policy = UnsignedPackages::Refused, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 0, .result = -12, .console = kRefusedLine},
    {.name = "RequiredCheckOnly", .policy = UnsignedPackages::Refused, .pubKey = false,
     .updateType = 0x0C3, .checkFlag = 1, .result = -12, .console = kRefusedLine},
    {.name = "RequiredSecondStage", .policy = UnsignedPackages::Refused, .pubKey = false,
     .updateType = 0x083, .checkFlag = 0, .result = -12, .console = kRefusedLine},
    // With the key the required build goes on to the signature block, which
    // this unsigned package's zeros fail.
    {.name = "RequiredWithKey", .policy = UnsignedPackages::Refused, .pubKey = true,
     .updateType = 0x0C3, .checkFlag = 1, .result = -1,
     .console = "rsa_pkcs1_decrypt failed, -16512\nDecrypt sha256 data failed!\n"},
};

void PrintTo(const KeyPolicyCase& c, std::ostream* os) { *os << c.name; }

class KeyPolicyTest : public ::testing::TestWithParam<KeyPolicyCase> {
protected:
    void SetUp() override {
        fs::remove_all("/mnt/pkg");
        fs::remove("/.pub_key");
    }
    void TearDown() override {
        fs::remove_all("/mnt/pkg");
        fs::remove("/.pub_key");
    }
};

TEST_P(KeyPolicyTest, UnsignedPackageWithoutKey) {
    const KeyPolicyCase& c = GetParam();
    testkit::WriteFile(kPackage, kFullHead + kCompat + std::string(kSigBlockSize, '\0'));
    if (c.pubKey) {
        testkit::WriteFile("/.pub_key", "N = C7\nE = 03\n");
    }
    char head[kHeadSize] = {};
    char compat[kCompatSize] = {};
    uint8_t digSig[kDigSigBufSize] = {};
    UpdateRun run;
    UpdateParams params{};
    params.TransType = TRANS_LOCAL;
    params.CheckFlag = c.checkFlag;
    params.UpdateType = c.updateType;

    testkit::CaptureStdout();
    int result = GetImageHead(run, params, kPackage, head, compat, digSig, c.policy);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.console);
    EXPECT_EQ(result, c.result);
    // The head is read (and logged) before the package is refused.
    EXPECT_EQ(std::string(head, kHeadSize), kFullHead);
}

INSTANTIATE_TEST_SUITE_P(Settings, KeyPolicyTest, ::testing::ValuesIn(kKeyPolicyCases),
                         testkit::CaseName());

// The head is logged with its key text, key material, as asterisks.
TEST_F(ImageHeadTest, LoggedHeadHidesTheKeyText) {
    testkit::WriteFile(kPackage, Head("KQLTV700R015B05$x$B0131P05$123$s3cr3t-k3y$ECI") + kCompat);
    testkit::LogCapture log("/var/log/update.log");
    char head[kHeadSize];
    char compat[kCompatSize];
    uint8_t digSig[kDigSigBufSize] = {};
    UpdateRun run;
    UpdateParams params{};
    params.TransType = TRANS_LOCAL;
    params.UpdateType = 0x083;
    testkit::OutputCapture console;
    EXPECT_EQ(GetImageHead(run, params, kPackage, head, compat, digSig), 0);
    console.Stop();
    EXPECT_TRUE(log.Has("read head:KQLTV700R015B05$x$B0131P05$123$******$ECI, "
                        "compatlist:X5-BOARD-A$Y7\n"))
        << log.Text();
    EXPECT_EQ(log.Text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(console.Out().find("s3cr3t"), std::string::npos);
}

// Something other than a regular file under the package's name is refused at
// once: a FIFO would hold the open until the supervision gives up, a device
// would be read as a package.
enum class Node { Fifo, Socket, CharDevice, Directory };

struct NodeCase {
    const char* name;
    Node node;
};

const NodeCase kNodeCases[] = {
    {"Fifo", Node::Fifo},
    {"Socket", Node::Socket},
    {"CharDevice", Node::CharDevice},
    {"Directory", Node::Directory},
};

class NotRegularPackageTest : public ::testing::TestWithParam<NodeCase> {
protected:
    void SetUp() override { fs::remove_all("/mnt/pkg"); }
    void TearDown() override { fs::remove_all("/mnt/pkg"); }
};

// Makes the node; the returned descriptor keeps a socket bound.
UniqueFd MakeNode(Node node, const char* path) {
    // SetUp removed the directory, and mkfifo, mknod and bind do not create parents.
    fs::create_directories(fs::path(path).parent_path());
    switch (node) {
    case Node::Fifo:
        // EXPECT rather than ASSERT throughout: an ASSERT returns without a value, which does not
        // compile in a function that returns UniqueFd.
        EXPECT_EQ(mkfifo(path, 0644), 0) << strerror(errno);
        break;
    case Node::Socket: {
        UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
        EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        EXPECT_EQ(listen(s.get(), 1), 0);
        return s;
    }
    case Node::CharDevice:
        // The null device's numbers: reads give end of file at once.
        EXPECT_EQ(mknod(path, S_IFCHR | 0644, makedev(1, 3)), 0) << strerror(errno);
        break;
    case Node::Directory:
        fs::create_directories(path);
        break;
    }
    return UniqueFd();
}

TEST_P(NotRegularPackageTest, RefusedAtOnceWithTheReason) {
    const NodeCase& c = GetParam();
    UniqueFd keep = MakeNode(c.node, kPackage);
    testkit::LogCapture log("/var/log/update.log");
    char head[kHeadSize];
    char compat[kCompatSize];
    uint8_t digSig[kDigSigBufSize] = {};
    memset(head, 'Z', sizeof head);
    UpdateRun run;
    UpdateParams params{};
    params.TransType = TRANS_LOCAL;
    params.UpdateType = 0x083;
    testkit::OutputCapture console;
    EXPECT_EQ(GetImageHead(run, params, kPackage, head, compat, digSig), -3);
    FileTable table = UPDATE_GetFileStruct(kPackage);
    console.Stop();
    EXPECT_FALSE(table);
    const std::string refusal = std::string("package ") + kPackage + " is not a regular file\n";
    EXPECT_EQ(console.Out(), refusal + refusal + "Get patifition failed. BinFile:" + kPackage +
                                 "\n");
    EXPECT_TRUE(log.Has(refusal)) << log.Text();
    EXPECT_EQ(std::string(head, kHeadSize), std::string(kHeadSize, 'Z'));
}

INSTANTIATE_TEST_SUITE_P(Nodes, NotRegularPackageTest, ::testing::ValuesIn(kNodeCases),
                         testkit::CaseName());

// With a key on the device the signature block is needed: a package that
// ends before it is reported as too short, not as a failed decryption.
struct ShortCase {
    const char* name;
    size_t size;
};

// The last size sits one byte below kCountOffset, to test the limit from beneath; the head alone,
// though whole, is not enough once a signature is needed.
const ShortCase kShortCases[] = {
    {"Empty", 0},
    {"HeadOnly", kHeadSize},
    {"OneByteShortOfTheTable", kCountOffset - 1},
};

// Every case needs the key, so SetUp writes it. TearDown has to remove it, because
// NotRegularPackageTest does not clear it and would run with a key present.
class ShortSignedPackageTest : public ::testing::TestWithParam<ShortCase> {
protected:
    void SetUp() override {
        fs::remove_all("/mnt/pkg");
        testkit::WriteFile("/.pub_key", "N = C7\nE = 03\n");
    }
    void TearDown() override {
        fs::remove_all("/mnt/pkg");
        fs::remove("/.pub_key");
    }
};

TEST_P(ShortSignedPackageTest, ReportedAsTooShort) {
    const ShortCase& c = GetParam();
    testkit::WriteFile(kPackage, std::string(c.size, 'h'));
    char head[kHeadSize];
    char compat[kCompatSize];
    uint8_t digSig[kDigSigBufSize] = {};
    UpdateRun run;
    UpdateParams params{};
    params.TransType = TRANS_LOCAL;
    params.UpdateType = 0x083;
    testkit::OutputCapture console;
    EXPECT_EQ(GetImageHead(run, params, kPackage, head, compat, digSig), -5);
    console.Stop();
    EXPECT_EQ(console.Out(), std::string("package ") + kPackage +
                                 " is too short to hold its head: " + std::to_string(c.size) +
                                 " bytes, 2048 needed\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortSignedPackageTest, ::testing::ValuesIn(kShortCases),
                         testkit::CaseName());

TEST(FetchPackage, KindsWithoutTransferFetchNothing) {
    testkit::CaptureStdout();
    for (uint16_t kind : {uint16_t{TRANS_LOCAL}, uint16_t{TRANS_NONE}, uint16_t{7}}) {
        UpdateRun run;
        UpdateParams params{};
        params.TransType = kind;
        EXPECT_EQ(FetchPackage(run, params, "/nowhere/Program.bin"), 0) << kind;
    }
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists("/tmp/Program.bin"));
}

}  // namespace
