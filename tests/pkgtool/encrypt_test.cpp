// Packages encrypted by the package tool, decrypted by the device's stage:
// the round trip on the device, and the layouts the tool refuses to encrypt.
// The stage's tool processes are this test program (see main).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/decrypt_stage.h"
#include "crypto/format.h"
#include "encrypt_peer.h"
#include "flash/layout.h"
#include "package/package.h"
#include "package/validity.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/random_bytes.h"

namespace {

using testkit::ProcessResult;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

// Builds a package from five random images, has the tool encrypt three of them, and compares the
// result with the plain bytes the fixture kept. SetUp writes the images and removes any old
// package, and CreateArgs turns the same image list into a command line, so expected and stored
// data share one source. The round-trip test examines the stored bytes before it decrypts, because
// decryption rewrites the package in place. The refusal tests reuse that command line with one
// thing altered and expect no package at all.
constexpr char kPackage[] = "/tmp/Program.bin";
constexpr char kImages[] = "/tmp/images";

// The encrypted flag is only the expectation: it never reaches the command line, so the tool must
// choose the images to encrypt by index.
struct Image {
    int index;
    const char* file;
    size_t length;
    bool encrypted;
};

// The program's 29 groups split 8, 7, 7, 7; 50 bytes follow them.
const Image kImageSet[] = {
    {0, "u-boot.bin", 5000, true},       {2, "config.bin", 700, false},
    {3, "uImage", 30000, true},          {4, "program.img", 29 * 272 + 50, true},
    {8, "update.bin", 999, false},
};

class EncryptRoundTrip : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SelectBoardProfile(), 0);
        testkit::MakeFreshDir(kImages);
        // A package left by an earlier test would make the refused cases find a file that their
        // own run did not write.
        std::filesystem::remove(kPackage);
        for (const Image& im : kImageSet) {
            plain_.push_back(RandomBytes(im.length, static_cast<uint64_t>(100 + im.index)));
            WriteFile(ImagePath(im), plain_.back());
        }
    }
    static std::string ImagePath(const Image& im) { return std::string(kImages) + "/" + im.file; }

    static std::vector<std::string> CreateArgs() {
        std::vector<std::string> args = {PKGTOOL_PATH, "create",   "--output",       kPackage,
                                         "--inner",    "KQLTV700R015B05", "--pub", "B0131P05",
                                         "--key-text", "k3y-T3xt-of-this-build", "--compat",
                                         "X5-BOARD-A", "--encrypt"};
        // EncryptRefused searches for the INDEX= prefix formed here, which lets it swap
        // 3=/tmp/images/uImage for another kernel.
        for (const Image& im : kImageSet) {
            args.insert(args.end(), {"--image", std::to_string(im.index) + "=" + ImagePath(im)});
        }
        return args;
    }

    // Follows the order of kImageSet, not the package index: plain_[3] is the program, which the
    // package holds at index 4.
    std::vector<std::string> plain_;
};

TEST_F(EncryptRoundTrip, StageRestoresThePlainSubImages) {
    ProcessResult made = testkit::RunProcess(CreateArgs());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.out.substr(0, made.out.find('\n') + 1),
              "encrypted sub-images 0, 3 and 4 (one byte in 17, groups of 272 bytes)\n");

    // What the device reads of it: marker, key seed and table.
    const std::string bytes = ReadFile(kPackage);
    const HeadFields head = ParseHead(bytes.data());
    EXPECT_TRUE(head.Marker == kEncryptedMarker);
    FileTable table = UPDATE_GetFileStruct(kPackage);
    ASSERT_TRUE(table);
    ASSERT_EQ(table.Count(), 9u);
    std::vector<SubImageRegion> regions;
    for (uint32_t i = 0; i < table.Count(); ++i) {
        regions.push_back({table[i].FileName, table[i].FileLength, table[i].FileOffset});
    }

    // One byte in 17 is encrypted, in whole groups only.
    for (size_t n = 0; n < std::size(kImageSet); ++n) {
        const Image& im = kImageSet[n];
        const std::string stored = bytes.substr(table[im.index].FileOffset, im.length);
        if (!im.encrypted) {
            EXPECT_TRUE(stored == plain_[n]) << im.file;
            continue;
        }
        std::vector<bool> sample(im.length, false);
        for (size_t g = 0; g + kGroupSpan <= im.length; g += kGroupSpan) {
            for (uint32_t j = 0; j < kGroupSamples; ++j) {
                sample[g + static_cast<size_t>(SamplePosition(j, kSampleStride))] = true;
            }
        }
        size_t changed = 0;
        size_t samples = 0;
        for (size_t i = 0; i < im.length; ++i) {
            samples += sample[i];
            if (stored[i] != plain_[n][i]) {
                ASSERT_TRUE(sample[i]) << im.file << " changed at " << i;
                ++changed;
            }
        }
        EXPECT_GT(changed, samples * 9 / 10) << im.file;
    }

    // The CRC and the table hold for the encrypted bytes.
    ProcessResult verified = testkit::RunProcess({PKGTOOL_PATH, "verify", kPackage});
    EXPECT_EQ(verified.status, 0) << verified.out;

    InstallSelfAsDecryptTool();
    testkit::OutputCapture capture;
    const int ret = DecryptPackage(kPackage, regions, MakeKeySeed(head).c_str());
    capture.Stop();
    ASSERT_EQ(ret, 0) << capture.Out();

    const std::string decrypted = ReadFile(kPackage);
    for (size_t n = 0; n < std::size(kImageSet); ++n) {
        const Image& im = kImageSet[n];
        EXPECT_TRUE(decrypted.substr(table[im.index].FileOffset, im.length) == plain_[n])
            << im.file << " differs after decryption";
    }
}

TEST_F(EncryptRoundTrip, InfoShowsTheEncryptedLayout) {
    ASSERT_EQ(testkit::RunProcess(CreateArgs()).status, 0);
    ProcessResult info = testkit::RunProcess({PKGTOOL_PATH, "info", kPackage});
    ASSERT_EQ(info.status, 0) << info.err;
    // The comparison runs to the end of the output, so the layout must be the last section and
    // nothing may follow it.
    const std::string tail = info.out.substr(info.out.find("encrypted layout"));
    EXPECT_EQ(tail,
              "encrypted layout (one byte in 17, whole groups of 272 bytes):\n"
              "  0      boot loader  18 groups, 104 bytes after them plain\n"
              "  3      kernel       110 groups, 80 bytes after them plain\n"
              "  4      program      29 groups in parts of 8, 7, 7 and 7, 50 bytes after them "
              "plain\n");
}

// Layouts the device's stage refuses are not made.
struct RefusedCase {
    const char* name;
    std::vector<std::string> extra;
    const char* err;
};

class EncryptRefused : public EncryptRoundTrip,
                       public testing::WithParamInterface<RefusedCase> {};

TEST_P(EncryptRefused, NoPackage) {
    WriteFile(std::string(kImages) + "/empty", "");
    // One byte short of the four groups the program needs: 4 * 272 - 1 = 1087.
    WriteFile(std::string(kImages) + "/small", std::string(4 * 272 - 1, 'p'));
    std::vector<std::string> args = CreateArgs();
    for (const std::string& e : GetParam().extra) {
        // "--image N=..." replaces the set's image N.
        const std::string prefix = e.substr(0, e.find('=') + 1);
        // An extra without '=' gives an empty prefix, because npos + 1 wraps to 0. The empty
        // prefix matches nothing here, so --marker and its value are appended instead of replacing
        // the first argument.
        auto same = std::find_if(args.begin(), args.end(), [&](const std::string& a) {
            return !prefix.empty() && a.rfind(prefix, 0) == 0;
        });
        if (same != args.end()) {
            *same = e;
        } else {
            args.push_back(e);
        }
    }
    ProcessResult r = testkit::RunProcess(args);
    EXPECT_EQ(r.status, 2);
    // Only the first line is compared, newline included. Output without a newline yields an empty
    // string and fails.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), GetParam().err);
    EXPECT_FALSE(std::filesystem::exists(kPackage));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptRefused,
    testing::ValuesIn(std::vector<RefusedCase>{
        {"EmptyKernel", {"3=/tmp/images/empty"},
         "pkgtool: create: --encrypt: the kernel image /tmp/images/empty is empty; devices refuse "
         "it\n"},
        {"ProgramUnderFourGroups", {"4=/tmp/images/small"},
         "pkgtool: create: --encrypt: the program image holds 1087 bytes; devices need at least "
         "1088 (four groups of 272)\n"},
        {"MarkerContradicts", {"--marker", "XYZ"},
         "pkgtool: create: --encrypt sets the marker ECI; --marker XYZ contradicts it\n"},
    }),
    testkit::CaseName());

}  // namespace

// The same executable serves as test runner and as decrypt tool, so the choice has to be made
// here, before any test runs.
int main(int argc, char** argv) { return DecryptToolOrTestsMain(argc, argv); }
