// Packages signed where the key lives, then checked by the updater in the
// device sandbox: made unsigned by the package tool, their digest signed by
// openssl (a key kept offline) or inside a SoftHSM2 token (a key generated
// there by pkcs11-tool), the signature put in by "pkgtool sign". A check-only
// run on a device holding the signer's public key accepts the package; a
// device holding another key refuses it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"

namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunResult;
using testkit::ProcessOptions;
using testkit::ProcessResult;
using testkit::RunProcess;
using namespace e2e;

constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

enum class Signer { Offline, Token };
enum class DeviceKey { Signers, Other };

struct SignCase {
    const char* name;
    Signer signer;
    DeviceKey deviceKey;
    int status;
    std::vector<std::string> console;
    std::vector<std::string> log;
};

class ExternallySigned : public testing::TestWithParam<SignCase> {};

// "N = <modulus>" and "E = 010001", the device's key file, from what openssl
// prints of a key.
std::string KeyFileOf(const std::vector<std::string>& opensslArgs) {
    std::vector<std::string> args = {"openssl", "rsa"};
    args.insert(args.end(), opensslArgs.begin(), opensslArgs.end());
    args.insert(args.end(), {"-noout", "-modulus"});
    ProcessResult r = RunProcess(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return "N = " + r.out.substr(r.out.find('=') + 1) + "E = 010001\n";
}

TEST_P(ExternallySigned, CheckRunOnTheDevice) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const SignCase& c = GetParam();
    if (c.signer == Signer::Token && !fs::exists(kSoftHsmModule)) {
        GTEST_SKIP() << "softhsm2 is not installed";
    }
    DeviceRoot root;
    PrepareDevice(root, DeviceSpec{});
    const std::string dir = root.Dir() + "/build";
    fs::create_directories(dir);
    const std::string pkg = dir + "/Program.bin";
    testkit::WriteFile(dir + "/program.img", std::string(70000, 'P') + "end of program");
    testkit::WriteFile(dir + "/updater", std::string(9000, 'U'));
    ProcessResult r = RunProcess({E2E_PKGTOOL, "create", "--output", pkg, "--inner",
                                  "KQLTV700R015B05", "--pub", "B0131P05", "--compat", kBoard,
                                  "--image", "4=" + dir + "/program.img", "--image",
                                  "8=" + dir + "/updater", "--unsigned"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string pub = dir + "/signer.pub";
    std::vector<std::string> sign = {E2E_PKGTOOL, "sign", pkg, "--public", pub};
    ProcessOptions env;
    if (c.signer == Signer::Offline) {
        const std::string key = dir + "/offline.pem";
        ASSERT_EQ(RunProcess({"openssl", "genrsa", "-out", key, "2048"}).status, 0);
        testkit::WriteFile(pub, KeyFileOf({"-in", key}));
        r = RunProcess({E2E_PKGTOOL, "digest", "--raw", dir + "/digest.bin", pkg});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunProcess({"openssl", "pkeyutl", "-sign", "-inkey", key, "-in", dir + "/digest.bin",
                        "-out", dir + "/sig.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        sign.insert(sign.end(), {"--signature", dir + "/sig.bin"});
    } else {
        fs::create_directories(dir + "/tokens");
        testkit::WriteFile(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                                       "/tokens\nobjectstore.backend = file\n");
        env.env = {"SOFTHSM2_CONF=" + dir + "/softhsm2.conf"};
        r = RunProcess({"softhsm2-util", "--init-token", "--free", "--label", "release",
                        "--so-pin", "5678", "--pin", "1234"},
                       env);
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunProcess({"pkcs11-tool", "--module", kSoftHsmModule, "--login", "--pin", "1234",
                        "--token-label", "release", "--keypairgen", "--key-type", "rsa:2048",
                        "--label", "pkgkey"},
                       env);
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunProcess({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "release",
                        "--read-object", "--type", "pubkey", "--label", "pkgkey", "-o",
                        dir + "/pkgkey.der"},
                       env);
        ASSERT_EQ(r.status, 0) << r.err;
        testkit::WriteFile(pub, KeyFileOf({"-pubin", "-inform", "DER", "-in", dir + "/pkgkey.der"}));
        // The PIN from a file, as a release host keeps it.
        testkit::WriteFile(dir + "/pin", "1234\n");
        sign.insert(sign.end(), {"--pkcs11", "pkcs11:token=release;object=pkgkey;type=private"
                                             "?module-path=" + std::string(kSoftHsmModule) +
                                             "&pin-source=" + dir + "/pin"});
    }
    r = RunProcess(sign, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "signed " + pkg + " with a 2048-bit signature\n");

    root.WriteFile("/.pub_key", testkit::ReadFile(c.deviceKey == DeviceKey::Signers
                                                      ? pub
                                                      : TestKeys().publicKey));
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(pkg));
    devroot::RunOptions options;
    options.timeoutSec = 120;
    RunResult run = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-check"}, options);
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    ExpectConsoleLines(run.out, c.console);
    ExpectLogTexts(log, c.log);
    EXPECT_EQ(Count(log, "Head DigSig is equal to DigSigResult!"), c.status == 0 ? 1u : 0u);
    EXPECT_FALSE(run.reset);
}

const SignCase kCases[] = {
    {.name = "OfflineKey",
     .signer = Signer::Offline,
     .deviceKey = DeviceKey::Signers,
     .status = 0,
     .console = {"sub image count 9"},
     .log = {"Read head crc: ", "Head DigSig is equal to DigSigResult!\n", "Count sha256 over!\n"}},
    {.name = "TokenKey",
     .signer = Signer::Token,
     .deviceKey = DeviceKey::Signers,
     .status = 0,
     .console = {"sub image count 9"},
     .log = {"Read head crc: ", "Head DigSig is equal to DigSigResult!\n", "Count sha256 over!\n"}},
    {.name = "TokenKeyDeviceHoldsAnother",
     .signer = Signer::Token,
     .deviceKey = DeviceKey::Other,
     .status = 255,
     .console = {"load or update failed!err:-1"},
     .log = {"read head:", "Decrypt sha256 data failed!\n", "Failed to get Image head.\n",
             "err:-1!\n"}},
};

INSTANTIATE_TEST_SUITE_P(Signers, ExternallySigned, testing::ValuesIn(kCases), testkit::CaseName());

}  // namespace
