// The fixed device paths the package code uses by default: /program/.version
// and /.version, /proc/board_type and /proc/uboot_rev, /.pub_key,
// /tmp/busybox. Runs only inside the device sandbox, never on the host.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "crypto/mbed.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "package/version.h"
#include "pkg_test_support.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

using namespace pkgtest;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

namespace {

// The sandbox binds the build tree read-only; on the host it is writable,
// and then these tests must not touch /, /tmp or /proc.
bool InDeviceSandbox() {
    // readlink adds no terminating NUL. The zeroed buffer and the size reduced by one keep the
    // path terminated even if it is cut.
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
        // If the program's own path cannot be read, the answer is no, so the tests are skipped
        // rather than run on the host.
        return false;
    }
    struct statvfs st {};
    const std::string dir = std::filesystem::path(exe).parent_path().string();
    // The flag describes the mount that holds the test program, not the permissions of its
    // directory.
    return statvfs(dir.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

class DevicePaths : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running. It must stay ahead of
        // the removals, which would otherwise delete these files on the host.
        if (!InDeviceSandbox()) {
            GTEST_SKIP() << "runs only inside the device sandbox";
        }
        // Nothing is cleaned up after a test, so files left by an earlier one go here. The proc
        // files and /tmp are not cleared; a test that depends on them writes them itself.
        std::filesystem::remove("/program/.version");
        std::filesystem::remove("/.version");
        std::filesystem::remove("/.pub_key");
    }
};

TEST_F(DevicePaths, VersionRecordAndItsFallback) {
    // SetUp removed /program/.version, so only the record at the root can answer the first call.
    WriteFile("/.version", "PUB: B0101\nINN: ROOT\n");
    InstalledVersion v;
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    EXPECT_STREQ(v.InnerVersion.c_str(), "ROOT");
    // Now both records exist and the one under /program wins. The same object is filled again, so
    // its earlier values must be replaced.
    WriteFile("/program/.version", "PUB: B0129P30\nINN: PROGRAM\n");
    ASSERT_EQ(UPDATE_GetVersion(&v), 0);
    EXPECT_STREQ(v.InnerVersion.c_str(), "PROGRAM");
    EXPECT_STREQ(v.PubVersion.c_str(), "B0129P30");
}

TEST_F(DevicePaths, VersionDisplayReadsTheProcFiles) {
    // The expected display joins NEW and BUILD: B0129P31 and 2016-5-20 become B0129P31.160520,
    // with a two-digit year and the month padded to 05.
    WriteFile("/program/.version", "PUB: B0129P30\nNEW: B0129P31\nINN: KQLTV700R013B03\n"
                                        "BUILD: 2016-5-20 10:11\n");
    WriteFile("/proc/board_type", "BOARD-A\n");
    WriteFile("/proc/uboot_rev", "U-17 2019\n");
    testkit::CaptureStdout();
    UPDATE_ShowVersion(20);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Current version: B0129P30\n"
              "New Pub version: B0129P31.160520\n"
              "Inerversion: KQLTV700R013B03\n"
              "Board type: BOARD-A\n"
              "Uboot version: U-17 2019\n"
              "Build date: 2016-5-20 10:11\n");
}

TEST_F(DevicePaths, ValidityUsesTheDeviceBoardType) {
    WriteFile("/program/.version", "PUB: B0129P30\nINN: KQLTV700R013B03\n");
    WriteFile("/proc/board_type", "BOARD-B\n");
    char head[kHeadSize] = "KQLTV700R013B04$$B0129P31$9$k$";
    char list[kCompatSize] = "BOARD-A$BOARD-B";
    uint32_t crc = 0;
    testkit::CaptureStdout();
    RunValues values;
    EXPECT_EQ(UPDATE_CheckValid(values, VersionRule::Compare, head, list, &crc), 0);
    char head2[kHeadSize] = "KQLTV700R013B04$$B0129P31$9$k$";
    char list2[kCompatSize] = "BOARD-A$BOARD-C";
    EXPECT_EQ(UPDATE_CheckValid(values, VersionRule::Compare, head2, list2, &crc), -8);
    testkit::GetCapturedStdout();
    EXPECT_EQ(crc, 9u);
}

TEST_F(DevicePaths, PublicKeyFileAtTheRoot) {
    MbedRandom random;
    ASSERT_EQ(random.Seed("device_paths_test"), 0);
    MbedRsa rsa;
    ASSERT_EQ(mbedtls_rsa_gen_key(rsa.get(), MbedRandom::Generate, random.State(), 1024, 65537), 0);
    // Only the modulus and the public exponent are written, as hexadecimal text lines with the
    // prefixes "N = " and "E = ".
    FILE* f = fopen("/.pub_key", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mbedtls_mpi_write_file("N = ", &rsa.get()->N, 16, f), 0);
    ASSERT_EQ(mbedtls_mpi_write_file("E = ", &rsa.get()->E, 16, f), 0);
    // Closing flushes the buffered text, which must be in the file before rsa_decrypt reads it.
    fclose(f);
    const std::string digest = RandomBytes(32, 4);
    unsigned char block[kSigBlockSize] = {};
    // MBEDTLS_MD_NONE pads the 32 bytes as they are, without a hash identifier, so undoing the
    // signature yields the digest itself at the start of digSig.
    ASSERT_EQ(mbedtls_rsa_pkcs1_sign(rsa.get(), MbedRandom::Generate, random.State(),
                                     MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, 32,
                                     reinterpret_cast<const unsigned char*>(digest.data()), block),
              0);
    uint8_t digSig[kDigSigBufSize] = {};
    ASSERT_EQ(rsa_decrypt(block, digSig, kPubKeyPath), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digSig), 32), digest);
}

TEST_F(DevicePaths, UpdaterUnpacksToTmpBusybox) {
    TestPackage pkg;
    pkg.images = {{.index = 8, .name = "Update.bin", .data = RandomBytes(5000, 9)}};
    WriteFile("/tmp/Program.bin", pkg.Bytes());
    testkit::CaptureStdout();
    FileTable table = UPDATE_GetFileStruct(kDownloadPackage);
    testkit::GetCapturedStdout();
    // Must hold before table[8] is used below.
    ASSERT_TRUE(table);
    ASSERT_EQ(UPDATE_UnpackUpdate(table[8], kDownloadPackage), 0);
    EXPECT_EQ(ReadFile("/tmp/busybox"), pkg.images[0].data);
    PackageDir dir;
    ASSERT_EQ(UPDATE_GetPackageDir(kDownloadPackage, &dir), 0);
    EXPECT_STREQ(dir.c_str(), "/tmp/");
}

// A package on read-only media is checked without a write.
TEST_F(DevicePaths, SignatureCheckOnReadOnlyMedia) {
    std::filesystem::create_directories("/mnt/ro");
    if (mount("none", "/mnt/ro", "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    TestPackage pkg;
    pkg.images = {{.index = 4, .name = "program", .data = RandomBytes(600000, 5)}};
    const std::string bytes = pkg.Bytes();
    WriteFile("/mnt/ro/Program.bin", bytes);
    // The package is written while the mount still allows it; only then does the remount make it
    // read-only.
    ASSERT_EQ(mount("none", "/mnt/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    UniqueFd fd(open("/mnt/ro/Program.bin", O_RDONLY));
    PackageDigest d;
    ASSERT_EQ(UPDATE_CountSha256(fd.get(), d, SigBlock::Blank), 0);
    // The descriptor has to be gone before the end of the test, since umount fails while a file on
    // the mount is open.
    fd.Reset();
    // Proves that the mount refuses writing, so the signature check that follows passes without
    // write access.
    EXPECT_LT(open("/mnt/ro/Program.bin", O_RDWR), 0);
    EXPECT_EQ(UPDATE_CheckDigSig("/mnt/ro/Program.bin", d), 0);
    EXPECT_EQ(ReadFile("/mnt/ro/Program.bin"), bytes);
    EXPECT_EQ(umount("/mnt/ro"), 0);
}

}  // namespace
