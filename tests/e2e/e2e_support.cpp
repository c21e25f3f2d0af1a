#include "e2e_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;

int RunHost(const std::vector<std::string>& argv, std::string* err) {
    std::string cmd;
    for (const std::string& a : argv) {
        cmd += ShellQuote(a) + " ";
    }
    fs::create_directories(E2E_SCRATCH);
    std::string errFile = std::string(E2E_SCRATCH) + "/host-" + std::to_string(getpid()) + ".err";
    cmd += "2>" + ShellQuote(errFile);
    int status = std::system(cmd.c_str());
    if (err != nullptr) {
        *err = ReadHostFile(errFile);
    }
    fs::remove(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteHostFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

void ExpectConsoleLines(const std::string& console, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = devroot::Lines(console);
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < lines.size() && lines[at] != e) {
            ++at;
        }
        EXPECT_LT(at, lines.size()) << "console line missing or out of order: \"" << e
                                    << "\"\nconsole:\n" << console;
        if (at == lines.size()) {
            return;
        }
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
        at = pos + e.size();
    }
}

// CTest runs every case as a process of its own: each makes its own keys.
Keys::~Keys() { fs::remove_all(dir); }

const Keys& TestKeys() {
    static const Keys keys = [] {
        Keys k;
        k.dir = std::string(E2E_SCRATCH) + "/keys-" + std::to_string(getpid());
        k.privateKey = k.dir + "/sign.pem";
        k.publicKey = k.dir + "/pub_key";
        fs::remove_all(k.dir);
        fs::create_directories(k.dir);
        std::string err;
        int rc = RunHost({E2E_PKGTOOL, "keygen", "--private", k.privateKey, "--public",
                          k.publicKey, "--bits", "1024"},
                         &err);
        EXPECT_EQ(rc, 0) << err;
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
        root.WriteFile("/.pub_key", ReadHostFile(TestKeys().publicKey));
    }
    if (spec.loaderInLib) {
        std::string err;
        EXPECT_EQ(RunHost({E2E_DEVICE_LIB, root.HostPath("/")}, &err), 0) << err;
    }
}

std::string MakePackage(const devroot::DeviceRoot& root, const PackageSpec& spec) {
    const std::string dir = root.Dir() + "/build";
    WriteHostFile(dir + "/program.img", std::string(70000, 'P') + "end of program");
    std::vector<std::string> argv = {E2E_PKGTOOL, "create",  "--output", dir + "/Program.bin",
                                     "--inner",   spec.inner, "--pub",   spec.pub,
                                     "--compat",  spec.compat, "--image", "4=" + dir + "/program.img"};
    if (!spec.updater.empty()) {
        WriteHostFile(dir + "/updater", spec.updater);
        argv.insert(argv.end(), {"--image", "8=" + dir + "/updater"});
    }
    argv.insert(argv.end(), {"--sign-key", TestKeys().privateKey});
    std::string err;
    EXPECT_EQ(RunHost(argv, &err), 0) << err;
    return dir + "/Program.bin";
}

std::vector<std::string> TftpServer(const std::string& dir) {
    return {"--host", "exec /usr/sbin/in.tftpd -4 -L -u root -s " + ShellQuote(dir), "--wait-port",
            "udp:69"};
}

}  // namespace e2e
