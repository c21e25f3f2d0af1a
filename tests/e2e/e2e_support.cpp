/*
 * Sets up the inputs of an end-to-end run and checks the text it leaves. PrepareDevice fills a
 * device root from a DeviceSpec, and MakePackage builds a package beside it with the external
 * package tool. Both draw on the one key pair of TestKeys, so a device given the public key holds
 * the match of the key that signed the package. Tool failures are recorded as non-fatal test
 * failures, so the helpers still return.
 */
#include "e2e_support.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace e2e {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

void ExpectConsoleLines(const std::string& console, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = testkit::Lines(console);
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < lines.size() && lines[at] != e) {
            ++at;
        }
        // EXPECT_LT does not leave the function, so the return below stops at the first missing
        // line; later ones would only fail again.
        EXPECT_LT(at, lines.size()) << "console line missing or out of order: \"" << e
                                    << "\"\nconsole:\n" << console;
        if (at == lines.size()) {
            return;
        }
        // A matched line is used up: the same text expected twice needs two console lines.
        ++at;
    }
}

void ExpectLogTexts(const std::string& log, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& e : expected) {
        size_t pos = log.find(e, at);
        EXPECT_NE(pos, std::string::npos) << "log text missing or out of order: \"" << e
                                          << "\"\nlog:\n" << log;
        if (pos == std::string::npos) {
            return;
        }
        // Resumes after the whole match, so two expected texts cannot share characters of the log.
        at = pos + e.size();
    }
}

// CTest runs every case as a process of its own: each makes its own keys.
Keys::~Keys() { fs::remove_all(dir); }

const Keys& TestKeys() {
    // Runs on the first call only; a failed keygen is not retried by later calls.
    static const Keys keys = [] {
        Keys k;
        k.dir = std::string(E2E_SCRATCH) + "/keys-" + std::to_string(getpid());
        k.privateKey = k.dir + "/sign.pem";
        k.publicKey = k.dir + "/pub_key";
        // Process ids are reused, so a directory of this name may remain from an earlier process.
        fs::remove_all(k.dir);
        fs::create_directories(k.dir);
        testkit::ProcessResult r = testkit::RunProcess({E2E_PKGTOOL, "keygen", "--private",
                                                        k.privateKey, "--public", k.publicKey,
                                                        "--bits", "1024"});
        EXPECT_EQ(r.status, 0) << r.err;
        return k;
    }();
    return keys;
}

void PrepareDevice(const devroot::DeviceRoot& root, const DeviceSpec& spec) {
    root.InstallExecutable(devroot::UpdateExecutable());
    root.WriteProc("board_type", std::string(kBoard) + "\n");
    root.WriteFile("/program/.version", std::string("PUB:") + spec.installedPub + "\nNEW:" +
                                            spec.installedPub + "\nINN:" + spec.installedInner +
                                            "\n");
    if (spec.ubootRev != nullptr) {
        root.WriteProc("uboot_rev", spec.ubootRev);
    }
    if (spec.pubKey) {
        root.WriteFile("/.pub_key", testkit::ReadFile(TestKeys().publicKey));
    }
    if (spec.loaderInLib) {
        testkit::ProcessResult r = testkit::RunProcess({E2E_DEVICE_LIB, root.HostPath("/")});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

std::string MakePackage(const devroot::DeviceRoot& root, const PackageSpec& spec) {
    const std::string dir = root.Dir() + "/build";
    testkit::WriteFile(dir + "/program.img", std::string(70000, 'P') + "end of program");
    // Sub-image 4 is in every package; 8 is added only for a non-empty updater.
    std::vector<std::string> argv = {E2E_PKGTOOL, "create",  "--output", dir + "/Program.bin",
                                     "--inner",   spec.inner, "--pub",   spec.pub,
                                     "--compat",  spec.compat, "--image", "4=" + dir + "/program.img"};
    if (!spec.updater.empty()) {
        testkit::WriteFile(dir + "/updater", spec.updater);
        argv.insert(argv.end(), {"--image", "8=" + dir + "/updater"});
    }
    argv.insert(argv.end(), {"--sign-key", TestKeys().privateKey});
    testkit::ProcessResult r = testkit::RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir + "/Program.bin";
}

std::vector<std::string> TftpServer(const std::string& dir) {
    // The --host value is a shell command line, hence the quoting of dir; exec puts the server in
    // the shell's place, and -L keeps it in the foreground.
    return {"--host", "exec /usr/sbin/in.tftpd -4 -L -u root -s " + ShellQuote(dir), "--wait-port",
            "udp:69"};
}

}  // namespace e2e
