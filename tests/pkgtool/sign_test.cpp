// Signing where the key lives: a package made unsigned, its digest signed
// outside the tool (openssl as the offline signer, a SoftHSM2 token with a key
// generated in it), the signature put in by pkgtool sign after it opened with
// the device's public key file; every refusal leaves the package unchanged.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/signature.h"
#include "pkg_test_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"

using namespace pkgtest;
using testkit::ProcessOptions;
using testkit::ProcessResult;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::RunProcess;
using testkit::WriteFile;

namespace {

constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

class Signing : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        WriteFile(Path("program.bin"), RandomBytes(700001, 2));
    }
    ProcessResult Tool(std::vector<std::string> args, const ProcessOptions& o = {}) {
        args.insert(args.begin(), PKGTOOL_PATH);
        return RunProcess(args, o);
    }
    // A package with the program at 4 and the given signing option.
    ProcessResult Create(const std::string& out, const std::vector<std::string>& signing) {
        std::vector<std::string> args = {"create", "--output", out, "--inner", "KQLTV700R015B05",
                                         "--pub", "B0131P05", "--compat", "BOARD-A", "--image",
                                         "4=" + Path("program.bin")};
        args.insert(args.end(), signing.begin(), signing.end());
        return Tool(args);
    }
    // The openssl signature of a package's digest, as an offline signer makes it.
    std::string OfflineSignature(const std::string& pkg, const std::string& key) {
        ProcessResult r = Tool({"digest", "--raw", Path("digest.bin"), pkg});
        EXPECT_EQ(r.status, 0) << r.err;
        r = RunProcess({"openssl", "pkeyutl", "-sign", "-inkey", key, "-in", Path("digest.bin"),
                        "-out", Path("sig.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        return Path("sig.bin");
    }
};

TEST_F(Signing, OfflineSignatureMakesTheSamePackageAsTheKeyFile) {
    const std::string key = CachedOpensslKey(2048, "a");
    WriteFile(Path("a.pub"), OpensslPublicKeyFile(key));
    const std::string pkg = Path("Program.bin");
    ProcessResult r = Create(pkg, {"--unsigned"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", not signed\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(pkg).substr(1536, 512), std::string(512, '\0'));

    r = Tool({"sign", pkg, "--signature", OfflineSignature(pkg, key), "--public", Path("a.pub")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "signed " + pkg + " with a 2048-bit signature\n");
    EXPECT_EQ(r.err, "");

    // PKCS#1 v1.5 signatures are deterministic: the package is byte for byte
    // the one the tool signs itself with the private key file.
    r = Create(Path("direct.bin"), {"--sign-key", key});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(pkg) == ReadFile(Path("direct.bin")));
    r = Tool({"verify", "--public", Path("a.pub"), pkg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("signature: ok\n"), std::string::npos) << r.out;

    r = Create(Path("x.bin"), {"--unsigned", "--sign-key", key});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pkgtool: create: --unsigned and --sign-key contradict each other\n");
    EXPECT_FALSE(std::filesystem::exists(Path("x.bin")));
}

enum class BadSig { OtherKey, OtherPackage, Truncated, Oversized };

struct RefusedCase {
    const char* name;
    BadSig kind;
    std::string err;  // after "pkgtool: sign: "
};

class SignRefused : public Signing, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SignRefused, PackageLeftUnchanged) {
    const std::string key = CachedOpensslKey(1024, "a");
    const std::string other = CachedOpensslKey(1024, "b");
    WriteFile(Path("a.pub"), OpensslPublicKeyFile(key));
    const std::string pkg = Path("Program.bin");
    ASSERT_EQ(Create(pkg, {"--unsigned"}).status, 0);
    const std::string before = ReadFile(pkg);

    std::string sigPath;
    switch (GetParam().kind) {
        case BadSig::OtherKey: sigPath = OfflineSignature(pkg, other); break;
        case BadSig::OtherPackage: {
            // A good signature, but over another package's digest.
            WriteFile(Path("program.bin"), RandomBytes(700001, 3));
            ASSERT_EQ(Create(Path("another.bin"), {"--unsigned"}).status, 0);
            sigPath = OfflineSignature(Path("another.bin"), key);
            break;
        }
        case BadSig::Truncated:
            sigPath = OfflineSignature(pkg, key);
            WriteFile(sigPath, ReadFile(sigPath).substr(0, 127));
            break;
        case BadSig::Oversized:
            sigPath = Path("big.bin");
            WriteFile(sigPath, std::string(513, '\x01'));
            break;
    }
    ProcessResult r = Tool({"sign", pkg, "--signature", sigPath, "--public", Path("a.pub")});
    EXPECT_EQ(r.status, 1);
    std::string err = GetParam().err;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"PUB", Path("a.pub")},
                                   std::pair<std::string, std::string>{"PKG", pkg}}) {
        if (const size_t at = err.find(from); at != std::string::npos) {
            err.replace(at, from.size(), to);
        }
    }
    EXPECT_EQ(r.err, "pkgtool: sign: " + err + "\n");
    EXPECT_EQ(r.out.find("signed "), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(pkg) == before) << "the package changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignRefused,
    testing::ValuesIn(std::vector<RefusedCase>{
        {"OtherKey", BadSig::OtherKey, "the signature does not open with PUB; PKG left unchanged"},
        {"OtherPackage", BadSig::OtherPackage,
         "the signature is not over this package's digest; PKG left unchanged"},
        {"Truncated", BadSig::Truncated, "the signature does not open with PUB; PKG left unchanged"},
        {"Oversized", BadSig::Oversized,
         "a signature of 513 bytes does not fit the 512-byte signature block"},
    }),
    testkit::CaseName());

TEST_F(Signing, CommandLineErrors) {
    const std::string pkg = Path("Program.bin");
    ASSERT_EQ(Create(pkg, {"--unsigned"}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sign", pkg, "--signature", "s"}, "--public is required: the signature is checked before it is stored"},
        {{"sign", pkg, "--public", "p"}, "give either --signature or --pkcs11"},
        {{"sign", pkg, "--signature", "s", "--pkcs11", "pkcs11:", "--public", "p"},
         "give either --signature or --pkcs11"},
        {{"sign", "--signature", "s", "--public", "p"}, "exactly one package file is expected"},
    };
    for (const auto& c : cases) {
        ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err.rfind("pkgtool: sign: " + c.err + "\nusage: pkgtool sign", 0), 0u) << r.err;
    }
}

// A SoftHSM2 token of the test's own (its configuration and store in the
// scratch directory) with RSA keys generated inside it by pkcs11-tool.
class TokenSigning : public Signing {
protected:
    void SetUp() override {
        Signing::SetUp();
        if (!std::filesystem::exists(kSoftHsmModule)) {
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        std::filesystem::create_directories(Path("tokens"));
        WriteFile(Path("softhsm2.conf"),
                  "directories.tokendir = " + Path("tokens") + "\nobjectstore.backend = file\n");
        env_.env = {"SOFTHSM2_CONF=" + Path("softhsm2.conf")};
        ProcessResult r = RunProcess({"softhsm2-util", "--init-token", "--free", "--label",
                                      "pkgtest", "--so-pin", "5678", "--pin", "1234"},
                                     env_);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* label : {"pkgkey", "otherkey"}) {
            r = RunProcess({"pkcs11-tool", "--module", kSoftHsmModule, "--login", "--pin", "1234",
                            "--token-label", "pkgtest", "--keypairgen", "--key-type", "rsa:2048",
                            "--label", label},
                           env_);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    // The device's public key file of a token key, from its public object.
    void WritePublicKeyFile(const std::string& label, const std::string& path) {
        ProcessResult r = RunProcess({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                      "pkgtest", "--read-object", "--type", "pubkey", "--label",
                                      label, "-o", Path(label + ".der")},
                                     env_);
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunProcess({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", Path(label + ".der"),
                        "-noout", "-modulus"});
        ASSERT_EQ(r.status, 0) << r.err;
        WriteFile(path, "N = " + r.out.substr(r.out.find('=') + 1) + "E = 010001\n");
    }
    std::string Uri(const std::string& object) {
        return "pkcs11:token=pkgtest;object=" + object + ";type=private?module-path=" +
               kSoftHsmModule + "&pin-value=1234";
    }
    ProcessOptions env_;
};

TEST_F(TokenSigning, KeyInTheTokenSignsAndAnotherKeyIsRefused) {
    WritePublicKeyFile("pkgkey", Path("token.pub"));
    const std::string pkg = Path("Program.bin");
    ASSERT_EQ(Create(pkg, {"--unsigned"}).status, 0);
    const std::string before = ReadFile(pkg);

    // The token's other key: its signature does not open with this key file.
    ProcessResult r =
        Tool({"sign", pkg, "--pkcs11", Uri("otherkey"), "--public", Path("token.pub")}, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool: sign: the signature does not open with " + Path("token.pub") +
                         "; " + pkg + " left unchanged\n");
    EXPECT_TRUE(ReadFile(pkg) == before);
    r = Tool({"sign", pkg, "--pkcs11", Uri("nokey"), "--public", Path("token.pub")}, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool: sign: no token holds an RSA private key that " + Uri("nokey") +
                         " names\n");
    EXPECT_TRUE(ReadFile(pkg) == before);

    r = Tool({"sign", pkg, "--pkcs11", Uri("pkgkey"), "--public", Path("token.pub")}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "signed " + pkg + " with a 2048-bit signature\n");
    const std::string after = ReadFile(pkg);
    // Only the signature block changed; the updater's own code accepts it.
    EXPECT_TRUE(after.substr(0, 1536) == before.substr(0, 1536));
    EXPECT_TRUE(after.substr(2048) == before.substr(2048));
    EXPECT_EQ(after.substr(1536 + 256, 256), std::string(256, '\0'));
    uint8_t digSig[kDigSigBufSize] = {};
    ASSERT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(after.data() + 1536), digSig,
                          Path("token.pub").c_str()),
              0);
    EXPECT_EQ(UPDATE_CheckDigSig(pkg.c_str(), digSig), 0);
}

}  // namespace
