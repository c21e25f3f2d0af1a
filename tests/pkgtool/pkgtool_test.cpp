// The package tool run as a program: its command lines, its errors, and the
// packages it makes as the updater's own code reads them.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "pkg_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"
#include "testkit/case_name.h"

using namespace pkgtest;
using testkit::ProcessResult;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::RunProcess;
using testkit::WriteFile;

namespace {

// Runs the package tool as a child process on files in a scratch directory and checks exit status,
// both output streams and the bytes it writes. SetUp stores a random kernel and program,
// CreateArgs gives a valid command line for them, and Tool runs it; the tests extend or damage
// that line to reach one behaviour at a time. Packages that succeed are read again with the
// updater's functions, with openssl, or with the tool's own info and verify commands. Across the
// tests, status 2 stands for a wrong command line and status 1 for a file or check that failed.
class PkgTool : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        WriteFile(Path("kernel.bin"), kernel_);
        WriteFile(Path("program.bin"), program_);
    }
    // The program path goes in front here, so callers pass only the command and its options; an
    // empty list runs the tool with no command.
    ProcessResult Tool(std::vector<std::string> args) {
        args.insert(args.begin(), PKGTOOL_PATH);
        return RunProcess(args);
    }
    // A package with the kernel at 3 and the program at 4.
    std::vector<std::string> CreateArgs(const std::string& out) {
        // Only the kernel gets a --name, so the program's table entry shows the fallback to the
        // file name. Tests look up options and values in this list by their text, so changing one
        // here can silently disarm a replacement elsewhere.
        return {"create",         "--output",       out,
                "--inner",        "KQLTV700R013B04", "--pub",
                "B0129P31",       "--key-text",     "kt",
                "--compat",       "BOARD-A",        "--compat",
                "BOARD-B",        "--image",        "3=" + Path("kernel.bin"),
                "--image",        "4=" + Path("program.bin"), "--flash-offset",
                "4=0x20000",      "--name",         "3=uImage"};
    }
    // Member initialisers run before SetUp, which writes these bytes to disk. The fixed seeds and
    // lengths matter: InfoShowsFieldsListAndTable spells out sizes and group counts derived from
    // 300000 and 700001.
    const std::string kernel_ = RandomBytes(300000, 1);
    const std::string program_ = RandomBytes(700001, 2);
};

TEST_F(PkgTool, HelpAndUnknownCommands) {
    ProcessResult r = Tool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* c : {"keygen", "pubkey", "create", "info", "verify", "digest", "sign"}) {
        EXPECT_NE(r.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
    }
    r = Tool({});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: pkgtool COMMAND"), std::string::npos);
    r = Tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pkgtool 2.01\n");
    EXPECT_EQ(r.err, "");
    r = Tool({"unsign"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("pkgtool: unknown command 'unsign'\n", 0), 0u);
    for (const char* c : {"keygen", "pubkey", "create", "info", "verify", "digest", "sign"}) {
        r = Tool({c, "--help"});
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_EQ(r.out.rfind(std::string("usage: pkgtool ") + c, 0), 0u) << c << r.out;
    }
}

// pkgtool(1) documents every option that a command's own usage text lists.
TEST_F(PkgTool, ManualPageNamesEveryOption) {
    const std::string page = ReadFile(PKGTOOL_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << PKGTOOL_MAN_PAGE;
    const std::regex option("--[a-z][a-z-]*");
    for (const char* c : {"keygen", "pubkey", "create", "info", "verify", "digest"}) {
        const std::string usage = Tool({c, "--help"}).out;
        for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) {
            // Roff writes each dash as "\-"; "--pub" must not match "--public".
            std::string roff;
            for (char ch : it->str()) {
                roff += ch == '-' ? std::string(R"(\\-)") : std::string(1, ch);
            }
            const std::regex inPage(roff + R"((?![a-z]|\\-))");
            EXPECT_TRUE(std::regex_search(page, inPage)) << c << ": " << it->str();
        }
    }
}

TEST_F(PkgTool, CreatedPackageReadsBackThroughTheUpdater) {
    const std::string pkg = Path("Program.bin");
    ProcessResult r = Tool(CreateArgs(pkg));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string bytes = ReadFile(pkg);
    ASSERT_EQ(bytes.size(), 4096 + kernel_.size() + program_.size());
    const uint32_t crc =
        Crc32Mpeg2Bytewise(kCrcInit, bytes.data() + 4096, bytes.size() - 4096);
    EXPECT_EQ(r.out, "created " + pkg + ": 5 sub-image entries, data CRC " + std::to_string(crc) +
                         ", not signed\n");

    EXPECT_EQ(std::string(bytes.c_str()),
              "KQLTV700R013B04$$B0129P31$" + std::to_string(crc) + "$kt$");
    EXPECT_EQ(std::string(bytes.c_str() + 256), "BOARD-A$BOARD-B");
    EXPECT_EQ(bytes.substr(1536, 512), std::string(512, '\0'));

    testkit::CaptureStdout();
    FileTable table = UPDATE_GetFileStruct(pkg.c_str());
    EXPECT_EQ(testkit::GetCapturedStdout(), "sub image count 5\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(table[0].FileLength, 0u);
    EXPECT_STREQ(table[3].FileName, "uImage");
    EXPECT_EQ(table[3].FileOffset, 4096u);
    EXPECT_EQ(table[3].FlashOffset, 0u);
    EXPECT_STREQ(table[4].FileName, "program.bin");
    EXPECT_EQ(table[4].FileOffset, 4096u + kernel_.size());
    EXPECT_EQ(table[4].FlashOffset, 0x20000u);
    ASSERT_EQ(UPDATE_GetBinFile(pkg.c_str(), table[4].FileOffset, table[4].FileLength,
                                Path("out.bin").c_str()),
              0);
    EXPECT_EQ(ReadFile(Path("out.bin")), program_);

    // The device's validity check and CRC check take it.
    char head[kHeadSize];
    memcpy(head, bytes.data(), sizeof head);
    std::vector<char> compat(bytes.begin() + 256, bytes.begin() + 1536);
    const std::string record = Path("version");
    WriteFile(record, "PUB: B0129P30\nINN: KQLTV700R013B03\n");
    testsupport::RecordingSystem sys;
    sys.moved[kVersionFile] = record;
    sys.boardType = "BOARD-B";
    uint32_t headCrc = 0;
    testkit::CaptureStdout();
    RunValues values;
    EXPECT_EQ(UPDATE_CheckValid(values, VersionRule::Compare, head, compat.data(), &headCrc), 0);
    testkit::GetCapturedStdout();
    EXPECT_EQ(headCrc, crc);
    EXPECT_EQ(UPDATE_CheckCrc(headCrc, pkg.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(pkg + ".tmp"));
}

TEST_F(PkgTool, InfoShowsFieldsListAndTable) {
    const std::string pkg = Path("Program.bin");
    std::vector<std::string> args = CreateArgs(pkg);
    // Sets the marker without --encrypt, so the images stay plain: the tool warns but still
    // succeeds, and info goes by the marker when it calls them encrypted.
    args.insert(args.end(), {"--marker", "ECI", "--field1", "f1"});
    ProcessResult c = Tool(args);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "pkgtool: create: warning: marker ECI makes devices decrypt the sub-images; this "
              "tool does not encrypt them\n");
    ProcessResult r = Tool({"info", pkg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(pkg);
    const std::string crc = std::to_string(
        Crc32Mpeg2Bytewise(kCrcInit, bytes.data() + 4096, bytes.size() - 4096));
    // The layout lines follow from the lengths: 300000 = 1102 * 272 + 256 and 700001 = 2573 * 272
    // + 145. Four parts of 643 groups leave one over, which goes to the first part as 644. Of the
    // key text only the length may appear.
    EXPECT_EQ(r.out, "package: " + pkg + " (1004097 bytes)\n"
                     "head fields: 6\n"
                     "  inner version:  KQLTV700R013B04\n"
                     "  field 1:        f1\n"
                     "  public version: B0129P31\n"
                     "  data CRC:       " + crc + "\n"
                     "  key text:       2 characters (not shown)\n"
                     "  marker:         ECI (sub-images encrypted)\n"
                     "compatibility list: 2 entries\n"
                     "  1  BOARD-A\n"
                     "  2  BOARD-B\n"
                     "signature block: empty (not signed)\n"
                     "sub-images: 5\n"
                     "  index  length      offset      flash-offset  name\n"
                     "  0      0           0           0x00000000    \n"
                     "  1      0           0           0x00000000    \n"
                     "  2      0           0           0x00000000    \n"
                     "  3      300000      4096        0x00000000    uImage\n"
                     "  4      700001      304096      0x00020000    program.bin\n"
                     "encrypted layout (one byte in 17, whole groups of 272 bytes):\n"
                     "  0      boot loader  empty (refused by devices)\n"
                     "  3      kernel       1102 groups, 256 bytes after them plain\n"
                     "  4      program      2573 groups in parts of 644, 643, 643 and 643, 145 "
                     "bytes after them plain\n");
}

// Describes a change to the valid command line of CreateArgs: replace is applied first, then extra
// is appended. In extra and err, @dir stands for the scratch directory.
struct BadCase {
    const char* name;
    std::vector<std::string> replace;  // pairs: option, new value ("" drops the option)
    std::vector<std::string> extra;
    int status;
    const char* err;  // expected at the start of standard error
};

class PkgToolCreateRefused : public PkgTool, public testing::WithParamInterface<BadCase> {};

TEST_P(PkgToolCreateRefused, NothingIsWritten) {
    const std::string pkg = Path("Program.bin");
    std::vector<std::string> args = CreateArgs(pkg);
    const auto& rep = GetParam().replace;
    // Each pair changes only the first matching option and then stops, so an option given twice
    // needs two pairs: NoCompat lists --compat twice to remove both boards.
    for (size_t i = 0; i + 1 < rep.size(); i += 2) {
        for (size_t a = 0; a + 1 < args.size(); ++a) {
            if (args[a] == rep[i]) {
                if (rep[i + 1].empty()) {
                    // Drops the value together with its option; a value left behind would be
                    // reported as a stray argument and hide the error under test.
                    args.erase(args.begin() + static_cast<long>(a),
                               args.begin() + static_cast<long>(a) + 2);
                } else {
                    args[a + 1] = rep[i + 1];
                }
                break;
            }
        }
    }
    // The cases are built before any fixture exists, so the scratch path can only be filled in
    // here. Taking a copy leaves the shared parameter unchanged.
    for (std::string e : GetParam().extra) {
        if (auto at = e.find("@dir"); at != std::string::npos) {
            e.replace(at, 4, dir_);
        }
        args.push_back(e);
    }
    ProcessResult r = Tool(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    std::string err = GetParam().err;
    if (auto at = err.find("@dir"); at != std::string::npos) {
        err.replace(at, 4, dir_);
    }
    // Compares only the start, since usage text or a reason worded by a library can follow;
    // MissingSignKey stops after the colon for that reason.
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // Neither the package nor a temporary file beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        // The input program.bin lies in the same directory and differs only in its small first
        // letter, so this comparison has to stay case-sensitive.
        EXPECT_EQ(entry.path().filename().string().rfind("Program.bin", 0), std::string::npos)
            << entry.path();
    }
}

std::vector<BadCase> BadCases() {
    std::vector<std::string> compat65;
    // These 65 boards join the two from CreateArgs, which is why the expected message speaks of 67
    // entries.
    for (int i = 0; i < 65; ++i) {
        compat65.insert(compat65.end(), {"--compat", std::string("B").append(std::to_string(i))});
    }
    // Several cases sit just past a limit: 129 characters against 128, 17 against 16, index 14
    // against 13, and 0x100000000 against 32 bits. HeadTooLong adds up as 128 + 128 + 2 for the
    // key text + 5 dollar signs + 10 CRC digits = 273. NoImage also drops --name and
    // --flash-offset, which would otherwise refer to an index without an image. Cases with =x name
    // no real file, so the command line must be refused before that image is opened.
    return {
        {"NoOutput", {"--output", ""}, {}, 2, "pkgtool: create: --output, --inner and --pub are required\n"},
        {"NoInner", {"--inner", ""}, {}, 2, "pkgtool: create: --output, --inner and --pub are required\n"},
        {"DollarInField", {"--key-text", "a$b"}, {}, 2, "pkgtool: create: --key-text may not contain '$'\n"},
        {"InnerTooLong", {"--inner", std::string(129, 'i')}, {}, 2,
         "pkgtool: create: --inner is 129 characters; the device keeps at most 128\n"},
        {"MarkerTooLong", {}, {"--marker", std::string(17, 'm')}, 2,
         "pkgtool: create: --marker is 17 characters; the device keeps at most 16\n"},
        {"HeadTooLong", {"--inner", std::string(128, 'i'), "--pub", std::string(128, 'p')}, {}, 2,
         "pkgtool: create: the head text would need 273 characters; it holds 255\n"},
        {"IndexOutOfTable", {}, {"--image", "14=x"}, 2,
         "pkgtool: create: '14=x' is not INDEX=VALUE with INDEX 0..13\n"},
        {"IndexTwice", {}, {"--image", "3=x"}, 2, "pkgtool: create: image index 3 given twice\n"},
        {"NameWithoutImage", {}, {"--name", "7=x"}, 2,
         "pkgtool: create: --name or --flash-offset for index 7, which has no --image\n"},
        {"BadFlashOffset", {"--flash-offset", "4=0x100000000"}, {}, 2,
         "pkgtool: create: flash offset '0x100000000' of index 4 is not a 32-bit number\n"},
        {"NoCompat", {"--compat", "", "--compat", ""}, {}, 2,
         "pkgtool: create: at least one --compat board type is required\n"},
        {"Compat65", {}, compat65, 2,
         "pkgtool: create: 67 --compat entries; the device examines only the first 64\n"},
        {"DollarInCompat", {}, {"--compat", "A$B"}, 2,
         "pkgtool: create: --compat 'A$B' must be non-empty and without '$'\n"},
        {"NoImage", {"--image", "", "--image", "", "--flash-offset", "", "--name", ""}, {}, 2,
         "pkgtool: create: at least one --image is required\n"},
        {"MissingImageFile", {}, {"--image", "0=/nonexistent/u-boot.bin"}, 1,
         "pkgtool: create: cannot open /nonexistent/u-boot.bin: No such file or directory\n"},
        {"ImageIsADirectory", {}, {"--image", "0=@dir"}, 1, "pkgtool: create: cannot read @dir: Is a directory\n"},
        {"MissingSignKey", {}, {"--sign-key", "/nonexistent/key.pem"}, 1,
         "pkgtool: create: cannot read private key /nonexistent/key.pem: "},
        {"UnknownOption", {}, {"--colour"}, 2, "pkgtool: create: bad option or missing value: --colour\n"},
        {"StrayArgument", {}, {"extra"}, 2, "pkgtool: create: unexpected argument 'extra'\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, PkgToolCreateRefused, testing::ValuesIn(BadCases()),
                         testkit::CaseName());

TEST_F(PkgTool, WarnsAboutWhatDevicesIgnore) {
    std::vector<std::string> args = CreateArgs(Path("Program.bin"));
    // The board type has 26 characters; the 19 that count end at BOARD-0123456789ABC.
    args.insert(args.end(), {"--compat", "BOARD-0123456789ABCDEFGHIJ"});
    // Finds the public version by its value, so this depends on the exact text in CreateArgs.
    for (auto& a : args) {
        if (a == "B0129P31") {
            a = "garbage";
        }
    }
    ProcessResult r = Tool(args);
    ASSERT_EQ(r.status, 0);
    // The whole of standard error is compared, so both warnings must appear in this order and no
    // other may be added.
    EXPECT_EQ(r.err,
              "pkgtool: create: warning: only the first 19 characters of "
              "'BOARD-0123456789ABCDEFGHIJ' are compared\n"
              "pkgtool: create: warning: public version 'garbage' does not parse; devices will "
              "take the package as not newer unless forced\n");
}

TEST_F(PkgTool, KeygenVerifyAndTampering) {
    const std::string priv = Path("k.pem");
    const std::string pub = Path("k.pub");
    ProcessResult r = Tool({"keygen", "--private", priv, "--public", pub, "--bits", "1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + priv + " (1024-bit RSA private key) and " + pub +
                         " (device public key)\n");
    // The private key must be readable and writable by its owner alone. The mask leaves out bits
    // other than the read, write and execute permissions.
    EXPECT_EQ(std::filesystem::status(priv).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string pubText = ReadFile(pub);
    EXPECT_EQ(pubText.rfind("N = ", 0), 0u);
    // The default public exponent, written in hexadecimal: 010001 is 65537.
    EXPECT_NE(pubText.find("\nE = 010001\n"), std::string::npos) << pubText;
    // Keys are never overwritten.
    r = Tool({"keygen", "--private", priv, "--public", Path("other.pub")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists already; keys are never overwritten"), std::string::npos);

    const std::string pkg = Path("Program.bin");
    std::vector<std::string> args = CreateArgs(pkg);
    args.insert(args.end(), {"--sign-key", priv});
    r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", signed with a 1024-bit key\n"), std::string::npos);

    r = Tool({"verify", "--public", pub, pkg});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string bytes = ReadFile(pkg);
    const std::string crc = std::to_string(
        Crc32Mpeg2Bytewise(kCrcInit, bytes.data() + 4096, bytes.size() - 4096));
    EXPECT_EQ(r.out, "table: ok (5 entries)\ncrc: ok (" + crc + ")\nsignature: ok\n");
    // The updater's own path accepts it too.
    uint8_t digSig[kDigSigBufSize] = {};
    // Opens the signature block at 1536 with the public key file; the digest recovered from it is
    // then compared with one computed over the package.
    ASSERT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(bytes.data() + 1536), digSig,
                          pub.c_str()),
              0);
    EXPECT_EQ(UPDATE_CheckDigSig(pkg.c_str(), digSig), 0);

    // The package is signed, yet leaving out --public is no failure: the status stays 0 and the
    // output says that the signature was not checked.
    r = Tool({"verify", pkg});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("signature: not checked (no --public key file)\n"), std::string::npos);

    std::string bad = bytes;
    // Flips one bit in the image data, which both the CRC and the signed digest cover, so both
    // checks must fail and both must be reported.
    bad[4096 + 5] ^= 0x10;
    WriteFile(pkg, bad);
    r = Tool({"verify", "--public", pub, pkg});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("crc: FAILED (head " + crc + ", data "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signature: FAILED (signed digest "), std::string::npos) << r.out;

    // Starts again from the intact bytes so that the signature block is the only damage.
    bad = bytes;
    // This byte lies before 4096, outside the range of the CRC, so the CRC still holds while the
    // block no longer opens.
    bad[1536 + 7] ^= 0x10;
    WriteFile(pkg, bad);
    r = Tool({"verify", "--public", pub, pkg});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("crc: ok (" + crc + ")\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signature: FAILED (the block does not open with " + pub + ")\n"),
              std::string::npos)
        << r.out;
}

struct KeyCase {
    const char* name;
    int bits;
};

class PkgToolOpenssl : public PkgTool, public testing::WithParamInterface<KeyCase> {};

// The tool signs what openssl signs: for the same key its signature block
// equals `openssl pkeyutl -sign` over the tool's digest.
TEST_P(PkgToolOpenssl, BlockEqualsOpensslSignature) {
    // The key is made by openssl and not by keygen, so the tool must also read private keys it did
    // not write.
    const std::string key = CachedOpensslKey(GetParam().bits, "a");
    const std::string pkg = Path("Program.bin");
    std::vector<std::string> args = CreateArgs(pkg);
    args.insert(args.end(), {"--sign-key", key});
    ProcessResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;

    r = Tool({"digest", "--raw", Path("digest.bin"), pkg});
    ASSERT_EQ(r.status, 0) << r.err;
    UniqueFd fd(open(pkg.c_str(), O_RDONLY));
    PackageDigest d;
    // The package already carries its signature, which cannot cover itself. Blank makes the count
    // treat that block as empty, and the result must equal the digest the tool reports.
    ASSERT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
    EXPECT_EQ(ReadFile(Path("digest.bin")), std::string(reinterpret_cast<char*>(d), 32));
    // 64 hexadecimal digits for the 32-byte digest, and a newline.
    EXPECT_EQ(r.out.size(), 65u);

    // RSA signing with openssl's default PKCS #1 v1.5 padding is deterministic, so the two
    // signatures can be compared byte by byte.
    ProcessResult s = RunProcess({"openssl", "pkeyutl", "-sign", "-inkey", key, "-in",
                                  Path("digest.bin"), "-out", Path("sig.bin")});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string sig = ReadFile(Path("sig.bin"));
    const std::string block = ReadFile(pkg).substr(1536, 512);
    ASSERT_EQ(sig.size(), static_cast<size_t>(GetParam().bits / 8));
    EXPECT_EQ(block.substr(0, sig.size()), sig);
    // A signature is as long as its modulus and the rest of the block is zero: 1024 bits fill 128
    // bytes and leave 384. With 4096 bits the block is full and this compares two empty strings.
    EXPECT_EQ(block.substr(sig.size()), std::string(512 - sig.size(), '\0'));

    // And the public key file the tool derives opens it like openssl's modulus.
    r = Tool({"pubkey", "--private", key, "--public", Path("tool.pub")});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(Path("openssl.pub"), OpensslPublicKeyFile(key));
    // Verifying with both files shows that the key derived by the tool and the one built from
    // openssl's output are interchangeable.
    for (const char* pub : {"tool.pub", "openssl.pub"}) {
        r = Tool({"verify", "--public", Path(pub), pkg});
        EXPECT_EQ(r.status, 0) << pub << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Moduli, PkgToolOpenssl,
                         testing::ValuesIn(std::vector<KeyCase>{
                             {"Rsa1024", 1024},
                             {"Rsa2048", 2048},
                             {"Rsa4096", 4096},
                         }),
                         testkit::CaseName());

// The args are appended to a keygen command that is otherwise complete, so each case brings just
// the one thing to be refused.
struct KeygenCase {
    const char* name;
    std::vector<std::string> args;
    const char* err;
};

class PkgToolKeygenRefused : public PkgTool, public testing::WithParamInterface<KeygenCase> {};

TEST_P(PkgToolKeygenRefused, UsageErrors) {
    std::vector<std::string> args = {"keygen", "--private", Path("a.pem"), "--public",
                                     Path("a.pub")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ProcessResult r = Tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(GetParam().err, 0), 0u) << r.err;
    // The options must be checked before the key is written: a file left here would also block the
    // next attempt, because existing keys are not overwritten.
    EXPECT_FALSE(std::filesystem::exists(Path("a.pem")));
}

// The sizes lie on either side of the accepted range of 1024 to 4096, and 65536 is large enough as
// an exponent but even.
INSTANTIATE_TEST_SUITE_P(
    Cases, PkgToolKeygenRefused,
    testing::ValuesIn(std::vector<KeygenCase>{
        {"BitsTooSmall", {"--bits", "512"}, "pkgtool: keygen: --bits must be 1024 to 4096, not '512'\n"},
        {"BitsTooLarge", {"--bits", "8192"}, "pkgtool: keygen: --bits must be 1024 to 4096, not '8192'\n"},
        {"EvenExponent", {"--exponent", "65536"},
         "pkgtool: keygen: --exponent must be an odd number of at least 3, not '65536'\n"},
        {"Stray", {"x"}, "pkgtool: keygen: --private and --public are required, and nothing else\n"},
    }),
    testkit::CaseName());

TEST_F(PkgTool, InfoAndVerifyOfBrokenFiles) {
    ProcessResult r = Tool({"info", Path("missing.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool: info: cannot open " + Path("missing.bin") +
                         ": No such file or directory\n");
    // No file named is a usage error with status 2, unlike a named file that cannot be opened,
    // which gives 1.
    r = Tool({"info"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("pkgtool: info: exactly one package file is expected\n", 0), 0u);

    TestPackage p;
    // One more than the 14 entries a table can hold.
    p.countOverride = 15;
    WriteFile(Path("bad.bin"), p.Bytes());
    // info describes even a package that devices refuse, so it notes the bad count and still
    // returns 0; verify judges the same file and returns 1.
    r = Tool({"info", Path("bad.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("sub-images: 15 (refused by devices)\n"), std::string::npos) << r.out;
    r = Tool({"verify", Path("bad.bin")});
    EXPECT_EQ(r.status, 1);
    // One prefix spans two output lines, so it also shows that verify goes on to the CRC after the
    // table has failed. It ends before the computed CRC, so the test does not depend on that
    // value.
    EXPECT_EQ(r.out.rfind("table: FAILED (count missing, 0 or above 14)\ncrc: FAILED (head 0, data ",
                          0),
              0u)
        << r.out;
}

}  // namespace
