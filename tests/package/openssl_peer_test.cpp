// A real peer for the signature: keys made and digests signed by the openssl
// command-line tool (PKCS#1 v1.5, raw 32-byte input) must be accepted.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "pkg_test_support.h"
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

struct KeyCase {
    const char* name;
    int bits;
};

// Runs each test once per modulus size. SetUp leaves the private key's path in key_ and the
// matching public key file in pub_.
class OpensslPeer : public ScratchTest, public testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override {
        // Must come first, because Path() below builds on the directory it makes.
        ScratchTest::SetUp();
        // The key lives in the shared keys directory, outside the test's own one, so TearDown does
        // not delete it and later runs reuse it.
        key_ = CachedOpensslKey(GetParam().bits, "a");
        pub_ = Path("pub_key");
        WriteFile(pub_, OpensslPublicKeyFile(key_));
    }
    // openssl's signature of the digest of the package at path.
    std::string OpensslSign(const std::string& path) {
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        PackageDigest d;
        // Blank keeps the signature block out of the digest, so the signature can be written into
        // the file later without changing what was signed.
        EXPECT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
        WriteFile(Path("digest.bin"), std::string(reinterpret_cast<char*>(d), sizeof d));
        ProcessResult r = RunProcess({"openssl", "pkeyutl", "-sign", "-inkey", key_, "-in",
                                      Path("digest.bin"), "-out", Path("sig.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(Path("sig.bin"));
    }
    std::string key_;
    std::string pub_;
};

TEST_P(OpensslPeer, SignedPackageIsAccepted) {
    TestPackage pkg;
    // With the 4096 bytes before the images the file has 504096 bytes, so the digest runs over two
    // chunks of 262144.
    pkg.images = {{.index = 3, .name = "uImage", .data = RandomBytes(300000, 1)},
                  {.index = 4, .name = "program", .data = RandomBytes(200000, 2)}};
    const std::string path = Path("Program.bin");
    WriteFile(path, pkg.Bytes());
    const std::string sig = OpensslSign(path);
    // The signature is as long as the modulus: 1024 bits give 128 bytes, 4096 bits give 512 and
    // fill the block.
    ASSERT_EQ(sig.size(), static_cast<size_t>(GetParam().bits / 8));

    std::string bytes = ReadFile(path);
    memcpy(bytes.data() + kSigBlockOffset, sig.data(), sig.size());
    WriteFile(path, bytes);

    uint8_t digSig[kDigSigBufSize] = {};
    testkit::CaptureStdout();
    ASSERT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(bytes.data() + kSigBlockOffset), digSig,
                          pub_.c_str()),
              0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digSig), 32), ReadFile(Path("digest.bin")));
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), digSig), 0);
    EXPECT_EQ(ReadFile(path), bytes);

    // Any change of the signed bytes is caught.
    bytes[kDataOffset + 250000] ^= 0x04;
    // digSig still holds the digest taken from the signature, so only the file's side of the
    // comparison has moved.
    WriteFile(path, bytes);
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), digSig), -1);
}

TEST_P(OpensslPeer, SignatureOfAnotherKeyIsRefused) {
    TestPackage pkg;
    pkg.images = {{.index = 0, .name = "u-boot", .data = RandomBytes(5000, 3)}};
    const std::string path = Path("Program.bin");
    WriteFile(path, pkg.Bytes());
    const std::string sig = OpensslSign(path);
    const std::string otherPub = Path("other_pub");
    WriteFile(otherPub, OpensslPublicKeyFile(CachedOpensslKey(GetParam().bits, "b")));
    // rsa_decrypt is given no length, so it gets a full-size block with zeros after the signature.
    std::string block(kSigBlockSize, '\0');
    memcpy(block.data(), sig.data(), sig.size());
    uint8_t digSig[kDigSigBufSize] = {};
    testkit::CaptureStdout();
    EXPECT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(block.data()), digSig,
                          otherPub.c_str()),
              -1);
    // The error code after this text depends on how the wrong key fails: the signature may not be
    // below the other modulus, or the padding may come out wrong. Only the fixed part is compared.
    EXPECT_NE(testkit::GetCapturedStdout().find("rsa_pkcs1_decrypt failed, "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Moduli, OpensslPeer,
                         testing::ValuesIn(std::vector<KeyCase>{
                             {"Rsa1024", 1024},
                             {"Rsa2048", 2048},
                             {"Rsa4096", 4096},
                         }),
                         testkit::CaseName());

}  // namespace
