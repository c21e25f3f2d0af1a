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

using namespace pkgtest;

namespace {

struct KeyCase {
    const char* name;
    int bits;
};

class OpensslPeer : public ScratchTest, public testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        key_ = CachedOpensslKey(GetParam().bits, "a");
        pub_ = Path("pub_key");
        WriteFileBytes(pub_, OpensslPublicKeyFile(key_, dir_));
    }
    // openssl's signature of the digest of the package at path.
    std::string OpensslSign(const std::string& path) {
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        PackageDigest d;
        EXPECT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
        WriteFileBytes(Path("digest.bin"), std::string(reinterpret_cast<char*>(d), sizeof d));
        ProgramResult r = RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", key_, "-in",
                                      Path("digest.bin"), "-out", Path("sig.bin")},
                                     dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFileBytes(Path("sig.bin"));
    }
    std::string key_;
    std::string pub_;
};

TEST_P(OpensslPeer, SignedPackageIsAccepted) {
    TestPackage pkg;
    pkg.images = {{.index = 3, .name = "uImage", .data = RandomBytes(300000, 1)},
                  {.index = 4, .name = "program", .data = RandomBytes(200000, 2)}};
    const std::string path = Path("Program.bin");
    WriteFileBytes(path, pkg.Bytes());
    const std::string sig = OpensslSign(path);
    ASSERT_EQ(sig.size(), static_cast<size_t>(GetParam().bits / 8));

    std::string bytes = ReadFileBytes(path);
    memcpy(bytes.data() + kSigBlockOffset, sig.data(), sig.size());
    WriteFileBytes(path, bytes);

    uint8_t digSig[kDigSigBufSize] = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(bytes.data() + kSigBlockOffset), digSig,
                          pub_.c_str()),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digSig), 32), ReadFileBytes(Path("digest.bin")));
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), digSig), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);

    // Any change of the signed bytes is caught.
    bytes[kDataOffset + 250000] ^= 0x04;
    WriteFileBytes(path, bytes);
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), digSig), -1);
}

TEST_P(OpensslPeer, SignatureOfAnotherKeyIsRefused) {
    TestPackage pkg;
    pkg.images = {{.index = 0, .name = "u-boot", .data = RandomBytes(5000, 3)}};
    const std::string path = Path("Program.bin");
    WriteFileBytes(path, pkg.Bytes());
    const std::string sig = OpensslSign(path);
    const std::string otherPub = Path("other_pub");
    WriteFileBytes(otherPub, OpensslPublicKeyFile(CachedOpensslKey(GetParam().bits, "b"), dir_));
    std::string block(kSigBlockSize, '\0');
    memcpy(block.data(), sig.data(), sig.size());
    uint8_t digSig[kDigSigBufSize] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(rsa_decrypt(reinterpret_cast<const uint8_t*>(block.data()), digSig,
                          otherPub.c_str()),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("rsa_pkcs1_decrypt failed, "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Moduli, OpensslPeer,
                         testing::ValuesIn(std::vector<KeyCase>{
                             {"Rsa1024", 1024},
                             {"Rsa2048", 2048},
                             {"Rsa4096", 4096},
                         }),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
