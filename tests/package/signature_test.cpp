#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crypto/mbed.h"
#include "crypto/sha256.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "pkg_test_support.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"
#include "testkit/case_name.h"

using namespace pkgtest;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

// The digest as its definition reads, written out independently of the
// streaming loop under test: chunks of 262144 bytes of the file with the
// signature block zeroed, each SHA-256 mixed in as (d + addend).
std::string ReferenceDigest(std::string bytes) {
    for (size_t i = 1536; i < 2048 && i < bytes.size(); ++i) {
        bytes[i] = '\0';
    }
    std::string acc(32, static_cast<char>(kDigestSeed));
    for (size_t at = 0; at < bytes.size(); at += 262144) {
        const size_t n = std::min<size_t>(262144, bytes.size() - at);
        uint8_t d[32];
        Sha256Mbed(bytes.data() + at, n, d);
        for (int i = 0; i < 32; ++i) {
            acc[i] = static_cast<char>(acc[i] ^ static_cast<uint8_t>(d[i] + kDigestAddend));
        }
    }
    return acc;
}

// Opens the path anew on each call, so a test can rewrite the file between two calls and compare
// the digests.
std::string DigestOfFile(const std::string& path, SigBlock mode) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    PackageDigest d;
    EXPECT_EQ(UPDATE_CountSha256(fd.get(), d, mode), 0);
    return std::string(reinterpret_cast<const char*>(d), 32);
}

class DigestTest : public ScratchTest {};

struct SizeCase {
    const char* name;
    size_t size;
};

class DigestMatchesDefinition : public DigestTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(DigestMatchesDefinition, ForEachSize) {
    const std::string bytes = RandomBytes(GetParam().size, 21);
    const std::string path = Path("Program.bin");
    WriteFile(path, bytes);
    EXPECT_EQ(DigestOfFile(path, SigBlock::Blank), ReferenceDigest(bytes));
}

// 1800 stops 264 bytes into the signature block, 262144 fills one chunk exactly, 262145 leaves a
// last chunk of a single byte, and the largest size needs a fourth, partial chunk.
INSTANTIATE_TEST_SUITE_P(Cases, DigestMatchesDefinition,
                         testing::ValuesIn(std::vector<SizeCase>{
                             {"Empty", 0},
                             {"EndsInsideSignatureBlock", 1800},
                             {"HeadOnly", 4096},
                             {"OneChunk", 262144},
                             {"ChunkAndOneByte", 262145},
                             {"SeveralChunks", 3 * 262144 + 999},
                         }),
                         testkit::CaseName());

// The region a digest writes out as it reads: exactly the file's bytes there,
// the signature block as read (not blanked), the digest unchanged.
struct RegionCase {
    const char* name;
    uint32_t offset;
    uint32_t length;
    uint64_t copied;  // bytes the file holds of the region
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kRegionFileSize = 3 * 262144 + 100;

const RegionCase kRegionCases[] = {
    {"InsideOneChunk", 4096, 1000, 1000},
    {"AcrossChunkBorders", 262144 - 10, 262144 + 20, 262144 + 20},
    {"OverSignatureBlock", 1000, 2000, 2000},
    {"ToTheLastByte", 3 * 262144, 100, 100},
    {"PastTheEnd", 3 * 262144 + 50, 100, 50},
    {"Empty", 4096, 0, 0},
};

class DigestRegionCopy : public DigestTest, public testing::WithParamInterface<RegionCase> {};

TEST_P(DigestRegionCopy, WritesTheRegionAsRead) {
    const RegionCase& c = GetParam();
    const std::string bytes = RandomBytes(kRegionFileSize, 33);
    const std::string path = Path("Program.bin");
    WriteFile(path, bytes);
    const std::string out = Path("region");
    UniqueFd outFd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(outFd.ok());
    RegionCopy copy{.Offset = c.offset, .Length = c.length, .Fd = outFd.get(), .Copied = 0,
                    .Failed = false};
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    PackageDigest d;
    ASSERT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank, &copy), 0);
    outFd.Reset();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 32), ReferenceDigest(bytes));
    EXPECT_FALSE(copy.Failed);
    EXPECT_EQ(copy.Copied, c.copied);
    EXPECT_TRUE(ReadFile(out) == bytes.substr(c.offset, static_cast<size_t>(c.copied)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DigestRegionCopy, testing::ValuesIn(kRegionCases),
                         testkit::CaseName());

struct FlipCase {
    const char* name;
    size_t offset;
    bool changesDigest;
};

class DigestFlip : public DigestTest, public testing::WithParamInterface<FlipCase> {};

// Every byte outside the signature block is covered; the block is not.
TEST_P(DigestFlip, OneByteChanged) {
    // The size is 524388 bytes, two full chunks and a short third one, which puts the LastByte
    // case at index 524387.
    std::string bytes = RandomBytes(2 * 262144 + 100, 9);
    const std::string path = Path("Program.bin");
    WriteFile(path, bytes);
    const std::string before = DigestOfFile(path, SigBlock::Blank);
    // Flipping a bit changes the byte whatever its random value was, so an equal digest can only
    // mean that the byte is not covered.
    bytes[GetParam().offset] = static_cast<char>(bytes[GetParam().offset] ^ 0x80);
    WriteFile(path, bytes);
    const std::string after = DigestOfFile(path, SigBlock::Blank);
    EXPECT_EQ(before != after, GetParam().changesDigest);
}

// The offsets come in pairs on both sides of a border: 1535 and 1536, 2047 and 2048 for the block,
// 262143 and 262144 for the chunks.
INSTANTIATE_TEST_SUITE_P(Cases, DigestFlip,
                         testing::ValuesIn(std::vector<FlipCase>{
                             {"FirstByte", 0, true},
                             {"BeforeBlock", 1535, true},
                             {"BlockStart", 1536, false},
                             {"BlockEnd", 2047, false},
                             {"AfterBlock", 2048, true},
                             {"ChunkBorderLow", 262143, true},
                             {"ChunkBorderHigh", 262144, true},
                             {"LastByte", 2 * 262144 + 99, true},
                         }),
                         testkit::CaseName());

// Random bytes in the block make the two modes differ; once the block is zeroed in the file
// itself, both read the same input and must agree.
TEST_F(DigestTest, AsReadCoversTheBlockAndSeedsEmptyFiles) {
    std::string bytes = RandomBytes(5000, 4);
    const std::string path = Path("Program.bin");
    WriteFile(path, bytes);
    EXPECT_NE(DigestOfFile(path, SigBlock::AsRead), DigestOfFile(path, SigBlock::Blank));
    memset(bytes.data() + 1536, 0, 512);
    WriteFile(path, bytes);
    EXPECT_EQ(DigestOfFile(path, SigBlock::AsRead), DigestOfFile(path, SigBlock::Blank));

    WriteFile(path, "");
    EXPECT_EQ(DigestOfFile(path, SigBlock::AsRead), std::string(32, static_cast<char>(kDigestSeed)));
}

TEST_F(DigestTest, FailuresGiveMinusOne) {
    PackageDigest d;
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountSha256(-1, d), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "lseek packet file failed!");
    // A directory can be opened and positioned but not read, which gets past the lseek check and
    // reaches the read failure.
    UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountSha256(dir.get(), d), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "read head file failed!");

    const std::string path = Path("big.bin");
    WriteFile(path, "x");
    // Extends the file to 2147483648 bytes, one more than a signed 32-bit integer holds. The added
    // range is a hole, so the data is not really written.
    ASSERT_EQ(truncate(path.c_str(), int64_t{1} << 31), 0);
    UniqueFd big(open(path.c_str(), O_RDONLY));
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CountSha256(big.get(), d), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "packet file too large!");
}

// Sets the immutable attribute for its lifetime (root on ext4 and the like).
class ImmutableFile {
public:
    // set_ stays false when the file cannot be opened, the file system has no such flags or the
    // process lacks the privilege; callers must ask set() before relying on the guard.
    explicit ImmutableFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
        int flags = 0;
        if (fd_.ok() && ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            // The flags are read first and written back with one bit added, so the file's other
            // attributes survive.
            flags |= FS_IMMUTABLE_FL;
            set_ = ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // An immutable file cannot be unlinked, so the flag must be gone before TearDown removes the
    // directory. A guard local to the test body is destroyed in time.
    ~ImmutableFile() {
        int flags = 0;
        if (set_ && ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
        }
    }
    bool set() const { return set_; }

private:
    UniqueFd fd_;
    bool set_ = false;
};

class CheckDigSigTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // More than one chunk: 262144 bytes and a second one of 37856.
        bytes_ = RandomBytes(300000, 17);
        path_ = Path("Program.bin");
        WriteFile(path_, bytes_);
        // The expected value comes from the independent computation, so these tests do not lean on
        // UPDATE_CountSha256 to judge UPDATE_CheckDigSig.
        digest_ = ReferenceDigest(bytes_);
    }
    // The pointer refers into the string passed in, which must outlive the use of the result.
    const uint8_t* Dig(const std::string& d) { return reinterpret_cast<const uint8_t*>(d.data()); }
    std::string bytes_;
    std::string path_;
    std::string digest_;
};

TEST_F(CheckDigSigTest, EqualDigestPassesAndFileStaysTheSame) {
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    StartLog();
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckDigSig(path_.c_str(), Dig(digest_)), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(LoggedText(), "start check sha256!\nHead DigSig is equal to DigSigResult!\n");
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(path_), bytes_);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The change time cannot be set back by a program the way the modification time can, so it
    // would also show a write whose modification time was restored.
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(CheckDigSigTest, LastByteDifferenceFails) {
    std::string wrong = digest_;
    // The difference sits in the last of the 32 bytes, so a comparison that stops early would not
    // notice it.
    wrong[31] ^= 0x01;
    StartLog();
    EXPECT_EQ(UPDATE_CheckDigSig(path_.c_str(), Dig(wrong)), -1);
    EXPECT_EQ(LoggedText(), "start check sha256!\nHead DigSig is not equal to DigSigResult!\n");
    EXPECT_EQ(ReadFile(path_), bytes_);
}

// The check must need read access only: with the file immutable, opening it for writing fails and
// so would a check that tried.
TEST_F(CheckDigSigTest, WorksOnAFileThatCannotBeWritten) {
    ImmutableFile guard(path_);
    if (!guard.set()) {
        GTEST_SKIP() << "cannot make the file immutable here";
    }
    // Even root cannot open it for writing now.
    EXPECT_LT(open(path_.c_str(), O_RDWR), 0);
    EXPECT_EQ(UPDATE_CheckDigSig(path_.c_str(), Dig(digest_)), 0);
}

// The two failures have different codes: -3 when the package cannot be opened, -1 when it opens
// but its digest cannot be counted.
TEST_F(CheckDigSigTest, UnreadablePackages) {
    StartLog();
    EXPECT_EQ(UPDATE_CheckDigSig(Path("missing").c_str(), Dig(digest_)), -3);
    EXPECT_EQ(LoggedText(), "open packet file failed!\n");
    StartLog();
    // The digest code's own stdout message is pinned in FailuresGiveMinusOne, so here it is
    // captured and dropped.
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckDigSig(dir_.c_str(), Dig(digest_)), -1);
    testkit::GetCapturedStdout();
    EXPECT_EQ(LoggedText(), "start check sha256!\nCount 256 failed!\n");
}

// A 1024-bit type-1 (signature) block around payload.
std::string Type1(const std::string& payload, char fill = '\xFF') {
    // The length is given because the literal starts with a zero byte. A 32-byte payload gets 93
    // fill bytes at 2 to 94, the separator at 95 and the payload from 96 to 127. The payload may
    // have at most 125 bytes, or the fill length wraps around.
    return std::string("\x00\x01", 2) + std::string(128 - 3 - payload.size(), fill) +
           std::string(1, '\0') + payload;
}

// A key pair made once for the padding cases; the private half signs
// hand-made blocks with the raw RSA operation.
class RsaDecryptTest : public ScratchTest {
protected:
    // gtest calls this once for each suite built on the class, so the tests of one suite share a
    // key pair and the next suite makes its own after the teardown.
    static void SetUpTestSuite() {
        random_ = new MbedRandom;
        // Seeding comes before key generation, which draws its random numbers from this state.
        ASSERT_EQ(random_->Seed("rsa_decrypt_test"), 0);
        rsa_ = new MbedRsa;
        ASSERT_EQ(mbedtls_rsa_gen_key(rsa_->get(), MbedRandom::Generate, random_->State(), 1024,
                                      65537),
                  0);
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete random_;
    }
    void SetUp() override {
        ScratchTest::SetUp();
        keyPath_ = Path("pub_key");
        WriteKey(keyPath_, "N = ", "E = ");
    }
    void WriteKey(const std::string& path, const char* nLabel, const char* eLabel) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(mbedtls_mpi_write_file(nLabel, &rsa_->get()->N, 16, f), 0);
        ASSERT_EQ(mbedtls_mpi_write_file(eLabel, &rsa_->get()->E, 16, f), 0);
        fclose(f);
    }
    // The 512-byte signature block whose first 128 bytes are em^d mod N.
    std::string SignRaw(const std::string& em) {
        // The raw operation reads as many bytes as the modulus has, here 128, and needs a number
        // below the modulus. The leading zero byte in the blocks built here ensures the latter.
        EXPECT_EQ(em.size(), 128u);
        std::string block(512, '\0');
        EXPECT_EQ(mbedtls_rsa_private(rsa_->get(), MbedRandom::Generate, random_->State(),
                                      reinterpret_cast<const unsigned char*>(em.data()),
                                      reinterpret_cast<unsigned char*>(block.data())),
                  0);
        return block;
    }
    int Decrypt(const std::string& block, std::string* out, const std::string& key) {
        // Starts as zeros and is copied out even on failure, so callers can see whether a refused
        // block left anything in the buffer.
        uint8_t dig[kDigSigBufSize] = {};
        int ret = rsa_decrypt(reinterpret_cast<const uint8_t*>(block.data()), dig, key.c_str());
        *out = std::string(reinterpret_cast<const char*>(dig), sizeof dig);
        return ret;
    }

    static MbedRandom* random_;
    static MbedRsa* rsa_;
    std::string keyPath_;
};

MbedRandom* RsaDecryptTest::random_ = nullptr;
MbedRsa* RsaDecryptTest::rsa_ = nullptr;

TEST_F(RsaDecryptTest, Type1BlockWith32BytesGivesTheDigest) {
    const std::string payload = RandomBytes(32, 1);
    std::string dig;
    testkit::CaptureStdout();
    ASSERT_EQ(Decrypt(SignRaw(Type1(payload)), &dig, keyPath_), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(dig.substr(0, 32), payload);
    // The buffer has one byte more than the digest, and it must stay zero.
    EXPECT_EQ(dig[32], '\0');
}

struct PaddingCase {
    const char* name;
    std::string em;
};

class RsaDecryptPadding : public RsaDecryptTest, public testing::WithParamInterface<PaddingCase> {};

TEST_P(RsaDecryptPadding, RefusedWithTheDecryptMessage) {
    std::string dig;
    testkit::CaptureStdout();
    EXPECT_EQ(Decrypt(SignRaw(GetParam().em), &dig, keyPath_), -1);
    const std::string out = testkit::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("rsa_pkcs1_decrypt failed, -[0-9]+\n"))) << out;
    // A refusal must leave the output untouched, with no part of the payload in it.
    EXPECT_EQ(dig, std::string(33, '\0'));
}

// Each block breaks the expected form in one respect, except PlainData, which has no padding
// structure at all.
std::vector<PaddingCase> PaddingCases() {
    const std::string p32 = RandomBytes(32, 2);
    // A well-formed encryption block: type 2 with a fill free of zero bytes, so only the block
    // type can be the ground for refusal.
    std::string type2 = Type1(p32, '\x5A');
    type2[1] = '\x02';
    std::string hole = Type1(p32);
    // Index 40 lies inside the fill run, which spans 2 to 94.
    hole[40] = '\x7F';
    // After the first byte no zero follows, so the end of the fill is never found.
    std::string noSeparator(128, '\xFF');
    noSeparator[0] = '\0';
    noSeparator[1] = '\x01';
    return {
        {"EncryptionPadding", type2},
        {"Payload31", Type1(RandomBytes(31, 3))},
        {"Payload33", Type1(RandomBytes(33, 3))},
        {"EmptyPayload", Type1("")},
        {"NonFfInTheRun", hole},
        {"NoSeparator", noSeparator},
        {"PlainData", std::string(1, '\0') + RandomBytes(127, 5)},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, RsaDecryptPadding, testing::ValuesIn(PaddingCases()),
                         testkit::CaseName());

// The first 128 bytes read as 2^1024 - 1, which no 1024-bit modulus exceeds.
TEST_F(RsaDecryptTest, SignatureNotBelowModulusIsRefused) {
    std::string dig;
    testkit::CaptureStdout();
    EXPECT_EQ(Decrypt(std::string(512, '\xFF'), &dig, keyPath_), -1);
    EXPECT_TRUE(std::regex_match(testkit::GetCapturedStdout(),
                                 std::regex("rsa_pkcs1_decrypt failed, -[0-9]+\n")));
}

struct KeyFileCase {
    const char* name;
    // %n also stands for the modulus, in lower case.
    std::string text;  // %N and %E: the key's numbers in hexadecimal
    int expect;
    // A regular expression that must match the whole of stdout, so an empty one demands silence.
    const char* message;
};

class RsaDecryptKeyFile : public RsaDecryptTest, public testing::WithParamInterface<KeyFileCase> {
protected:
    static void ReplaceAll(std::string& text, const std::string& tag, const std::string& value) {
        // Searches from the start after each replacement, so the value must not contain the tag or
        // the loop would not end. Hexadecimal digits never do.
        for (size_t at; (at = text.find(tag)) != std::string::npos;) {
            text.replace(at, tag.size(), value);
        }
    }
    static std::string Hex(const mbedtls_mpi* x) {
        char buf[1100];
        size_t n = 0;
        EXPECT_EQ(mbedtls_mpi_write_string(x, 16, buf, sizeof buf, &n), 0);
        return buf;
    }
};

TEST_P(RsaDecryptKeyFile, FormatOfTheKeyFile) {
    std::string lowerN = Hex(&rsa_->get()->N);
    for (auto& c : lowerN) {
        c = static_cast<char>(tolower(c));
    }
    std::string text = GetParam().text;
    ReplaceAll(text, "%N", Hex(&rsa_->get()->N));
    ReplaceAll(text, "%E", Hex(&rsa_->get()->E));
    ReplaceAll(text, "%n", lowerN);
    const std::string path = Path("key");
    WriteFile(path, text);
    const std::string payload = RandomBytes(32, 8);
    std::string dig;
    testkit::CaptureStdout();
    // The block is always signed with the real key, so a refusal is down to the key file's text.
    EXPECT_EQ(Decrypt(SignRaw(Type1(payload)), &dig, path), GetParam().expect);
    const std::string out = testkit::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(GetParam().message))) << out;
    if (GetParam().expect == 0) {
        EXPECT_EQ(dig.substr(0, 32), payload);
    }
}

// The number is the run of hexadecimal digits at the end of a line, so labels are optional. Only a
// missing line fails while reading; xyz, the 8-bit modulus C5 and the even exponent are read
// without complaint and refused by the decrypt step.
INSTANTIATE_TEST_SUITE_P(
    Cases, RsaDecryptKeyFile,
    testing::ValuesIn(std::vector<KeyFileCase>{
        {"Labels", "N = %N\nE = %E\n", 0, ""},
        {"BareNumbers", "%N\n%E\n", 0, ""},
        {"LowerCaseAndCrLf", "modulus: %n\r\nexponent=%E\r\n", 0, ""},
        {"ExponentMissing", "N = %N\n", -1, "mpi_read_file failed, -[0-9]+\n!"},
        {"NotHex", "N = xyz\nE = %E\n", -1, "rsa_pkcs1_decrypt failed, -[0-9]+\n"},
        {"TinyModulus", "N = C5\nE = 3\n", -1, "rsa_pkcs1_decrypt failed, -[0-9]+\n"},
        {"EvenExponent", "N = %N\nE = 10000\n", -1, "rsa_pkcs1_decrypt failed, -[0-9]+\n"},
        {"WrongKey", "N = %N\nE = 3\n", -1, "rsa_pkcs1_decrypt failed, -[0-9]+\n"},
    }),
    testkit::CaseName());

TEST_F(RsaDecryptTest, MissingKeyFile) {
    std::string dig;
    testkit::CaptureStdout();
    // The block's content plays no part: the failed open is the only message expected.
    EXPECT_EQ(Decrypt(std::string(512, '\0'), &dig, Path("none")), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "open rsa_decrypt failed!\n");
}

TEST_F(RsaDecryptTest, ModulusLongerThanTheBlockIsRefused) {
    // 513 bytes of modulus would make the operation read past the block.
    std::string text = "N = " + std::string(1026, 'F') + "\nE = 10001\n";
    // Index 4 skips the label, so this is the last of the 1026 digits. An even modulus could be
    // refused for that alone, and the test would then say nothing about the length.
    text[4 + 1025] = 'B';  // odd modulus
    const std::string path = Path("key");
    WriteFile(path, text);
    std::string dig;
    testkit::CaptureStdout();
    EXPECT_EQ(Decrypt(std::string(512, '\0'), &dig, path), -1);
    EXPECT_TRUE(std::regex_match(testkit::GetCapturedStdout(),
                                 std::regex("rsa_pkcs1_decrypt failed, -[0-9]+\n")));
}

}  // namespace
