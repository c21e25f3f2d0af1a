// Check-only runs of a package downloaded over HTTP and HTTPS inside the
// device sandbox: a real web server (nginx) for plain transfers, TLS and
// ranges, and a server of our own (http_server.py) for stalls, ignored
// ranges, early closes, redirect chains and error pages. Each row gives the
// server, the URL, and what the run must leave: exit status, console and
// log lines, the requests the server saw, and the files in /tmp.
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "devroot.h"
#include "e2e_support.h"
#include "http_run.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

// A test CA, a certificate it signed for 127.0.0.1, one it signed for
// another name, and a self-signed one for 127.0.0.1.
void MakeCertificates(const std::string& dir) {
    auto run = [](const std::vector<std::string>& argv) {
        testkit::ProcessResult r = testkit::RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> argv) {
        std::vector<std::string> all = {"openssl", "req"};
        all.insert(all.end(), ec.begin(), ec.end());
        all.insert(all.end(), argv.begin(), argv.end());
        run(all);
    };
    req({"-x509", "-days", "2", "-subj", "/CN=Device Test CA", "-keyout", dir + "/ca.key",
         "-out", dir + "/ca.pem"});
    req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/self.key", "-out", dir + "/self.pem"});
    for (const auto& [name, san] : {std::pair<std::string, std::string>{"good", "IP:127.0.0.1"},
                                    {"other", "DNS:other.example"}}) {
        req({"-new", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san, "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr"});
        run({"openssl", "x509", "-req", "-days", "2", "-in", dir + "/" + name + ".csr", "-CA",
             dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-copy_extensions",
             "copy", "-out", dir + "/" + name + ".pem"});
    }
}

std::string NginxConfig(const std::string& dir) {
    auto tls = [&](int port, const std::string& cert) {
        return "  server { listen 127.0.0.1:" + std::to_string(port) + " ssl; root " + dir +
               "/www; ssl_certificate " + dir + "/" + cert + ".pem; ssl_certificate_key " + dir +
               "/" + cert + ".key; }\n";
    };
    // One process, so that stopping it stops the serving.
    return "daemon off;\nmaster_process off;\nuser root;\npid " + dir + "/nginx.pid;\n" +
           "error_log " + dir + "/nginx-error.log;\nevents { worker_connections 64; }\n" +
           "http {\n  default_type application/octet-stream;\n" +
           "  log_format ranges '$request_uri $http_range $status';\n" +
           "  access_log " + dir + "/nginx-access.log ranges;\n" +
           "  client_body_temp_path " + dir + "/nginx-tmp;\n  proxy_temp_path " + dir +
           "/nginx-tmp;\n  fastcgi_temp_path " + dir + "/nginx-tmp;\n  uwsgi_temp_path " + dir +
           "/nginx-tmp;\n  scgi_temp_path " + dir + "/nginx-tmp;\n" +
           "  server { listen 127.0.0.1:80; root " + dir + "/www;\n" +
           "    location /slow/ { limit_rate 20k; }\n    location /slower/ { limit_rate 5k; } }\n" + tls(443, "good") + tls(8443, "self") +
           tls(9443, "other") + "}\n";
}

// Samples the room left on the file system of argv[1] every half
// millisecond and writes the least seen so far to argv[2]: a full /tmp lasts
// only until the updater removes the download.
constexpr char kLowestRoom[] =
    "import os, sys, time\n"
    "low = None\n"
    "while True:\n"
    "    s = os.statvfs(sys.argv[1])\n"
    "    room = s.f_bavail * s.f_frsize\n"
    "    if low is None or room < low:\n"
    "        low = room\n"
    "        with open(sys.argv[2] + '.new', 'w') as f:\n"
    "            f.write(str(low))\n"
    "        os.rename(sys.argv[2] + '.new', sys.argv[2])\n"
    "    time.sleep(0.0005)\n";

// devsim options that serve package by the case's server.
std::vector<std::string> ServerArgs(const DeviceRoot& root, const HttpCase& c,
                                    const std::string& package) {
    const std::string dir = root.Dir();
    if (c.server == Server::Own) {
        // The server starts once the small /tmp is in place, and the run
        // once the server listens. Beside them, the least room /tmp had
        // while the run went on is kept in S/tmp-low.
        std::string tmpfs;
        if (c.tmpRoom > 0) {
            const uintmax_t size = fs::file_size(devroot::UpdateExecutable()) + c.tmpRoom;
            const std::string tmp = ShellQuote(root.HostPath("/tmp"));
            tmpfs = "mount -t tmpfs -o size=" + std::to_string(size) + ",mode=1777 tmpfs " + tmp +
                    " && { /usr/bin/python3 -c " + ShellQuote(kLowestRoom) + " " + tmp + " " +
                    ShellQuote(dir + "/tmp-low") + " & } && ";
        }
        return {"--host",
                tmpfs + "exec /usr/bin/python3 " + ShellQuote(E2E_HTTP_SERVER) + " 80 " +
                    ShellQuote(package) + " " + ShellQuote(dir + "/requests.log"),
                "--wait-port", "tcp:80"};
    }
    for (const std::string& sub : {std::string("/www"), std::string("/www/slow"),
                                   std::string("/www/slower"),
                                   std::string("/www/") + kShellPath, std::string("/nginx-tmp")}) {
        fs::create_directories(dir + sub);
        if (sub != "/nginx-tmp") {
            fs::copy_file(package, dir + sub + "/Program.bin");
        }
    }
    MakeCertificates(dir);
    root.WriteFile("/etc/ssl/certs/ca-certificates.crt", testkit::ReadFile(dir + "/ca.pem"));
    testkit::WriteFile(dir + "/nginx.conf", NginxConfig(dir));
    std::vector<std::string> args = {"--host", "exec /usr/sbin/nginx -c " +
                                                   ShellQuote(dir + "/nginx.conf") + " -e " +
                                                   ShellQuote(dir + "/nginx-error.log"),
                                     "--wait-port", "tcp:80", "--wait-port", "tcp:9443"};
    if (c.server == Server::NginxPause) {
        // Stopped nginx sends nothing: the updater's low-speed abort ends the
        // attempt, and the next one asks for the rest.
        const std::string pkg = ShellQuote(root.HostPath("/tmp/Program.bin"));
        const std::string log = ShellQuote(root.HostPath("/var/log/update.log"));
        const std::string pid = ShellQuote(dir + "/nginx.pid");
        args.insert(args.end(),
                    {"--host", "until [ \"$(stat -c %s " + pkg +
                                   " 2>/dev/null || echo 0)\" -ge 20000 ]; do sleep 0.01; done; "
                                   "kill -STOP $(cat " + pid + "); until grep -q 'err is 28/200' " +
                                   log + " 2>/dev/null; do sleep 0.1; done; kill -CONT $(cat " +
                                   pid + ")"});
    }
    if (c.sample) {
        const std::string stat = ShellQuote(root.HostPath("/tmp/download_stat.log"));
        const std::string rate = ShellQuote(root.HostPath("/tmp/update_rate.log"));
        args.insert(args.end(), {"--host", "while :; do echo \"$(cat " + stat +
                                               " 2>/dev/null)|$(cat " + rate +
                                               " 2>/dev/null)\"; sleep 0.02; done > " +
                                               ShellQuote(dir + "/samples")});
    }
    return args;
}

// The values the status file ("Stat:0,DownladRate:N") and the update rate
// file showed strictly between their start and end while data flowed.
struct Movement {
    std::set<unsigned> downloadRates;
    std::set<unsigned> updateRates;
};

Movement ReadSamples(const std::string& path) {
    Movement m;
    for (const std::string& line : testkit::Lines(testkit::ReadFile(path))) {
        unsigned stat = 0;
        unsigned dl = 0;
        unsigned up = 0;
        if (sscanf(line.c_str(), "Stat:%u,DownladRate:%u|%u", &stat, &dl, &up) == 3 &&
            stat == 0) {
            if (dl > 0 && dl < 100) {
                m.downloadRates.insert(dl);
            }
            // The update rate is the mean of the run's 0 and the download.
            if (up > 0 && up < 50) {
                m.updateRates.insert(up);
            }
        }
    }
    return m;
}
}  // namespace

TEST_P(HttpRun, DownloadsChecksAndCleansUp) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const HttpCase& c = GetParam();
    DeviceRoot root;
    PrepareDevice(root, {.pubKey = c.pubKey});
    const std::string package = MakePackage(root, {});
    const std::string served = testkit::ReadFile(package);
    // A different package already in /tmp: the run must use it and fetch
    // nothing.
    std::string old;
    if (c.tmp == Tmp::PackageThere) {
        old = testkit::ReadFile(MakePackage(root, {.updater = std::string(7000, 'V')}));
        root.WriteFile("/tmp/Program.bin", old);
    }

    RunOptions options;
    options.devsimArgs = ServerArgs(root, c, package);
    options.devsimArgs.insert(options.devsimArgs.begin(), "--net");
    options.timeoutSec = 180;
    RunResult r;
    // Where the files the run left in /tmp are found afterwards.
    std::string tmp = "/tmp";
    if (c.tmpRoom > 0) {
        // The tmpfs goes with the sandbox: a copy of it outlives the run. A
        // shell starts the updater, so an emulated one needs the sandbox's
        // emulator registration.
        if (devroot::UpdaterIsEmulated()) {
            options.devsimArgs.push_back("--arm-binfmt");
        }
        tmp = "/var/tmp-after";
        r = root.Shell("/usr/sbin/update -mycloud " + ShellQuote(c.url) +
                           " all -check; s=$?; cp -a /tmp " + tmp + "; exit $s",
                       options);
    } else {
        r = root.Run({"/usr/sbin/update", "-mycloud", c.url, "all", "-check"}, options);
    }
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    const std::string leftPackage = tmp + "/Program.bin";
    const std::string leftStat = tmp + "/download_stat.log";

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_FALSE(r.reset);
    ExpectConsoleLines(r.out, c.console);
    ExpectLogTexts(log, c.log);

    if (c.tmpRoom > 0) {
        ASSERT_TRUE(root.Exists(tmp)) << "no copy of /tmp";
        // /tmp never ran full: the download left room for the rest of the
        // run and of the device.
        EXPECT_EQ(log.find("failed to write"), std::string::npos) << log;
        const std::string low = testkit::TryReadFile(root.Dir() + "/tmp-low").value_or("0");
        EXPECT_GE(std::stoull(low), 32u * 1024) << "least room in /tmp: " << low;
    }
    switch (c.left) {
    case Left::Package:
        EXPECT_TRUE(root.ReadFile(leftPackage) == served) << "package differs";
        EXPECT_EQ(root.ReadFile(leftStat).value_or("(none)"), "Stat:0,DownladRate:100");
        break;
    case Left::Nothing:
        EXPECT_FALSE(root.Exists(leftPackage));
        EXPECT_FALSE(root.Exists(leftStat));
        break;
    case Left::OldPackageOnly:
        EXPECT_TRUE(root.ReadFile(leftPackage) == old) << "package replaced";
        EXPECT_FALSE(root.Exists(leftStat));
        EXPECT_EQ(log.find("Http breakpoint"), std::string::npos) << log;
        break;
    }
    if (c.requests) {
        EXPECT_EQ(testkit::Lines(testkit::ReadFile(root.Dir() + "/requests.log")), *c.requests);
    }
    if (c.server == Server::NginxPause) {
        // nginx saw the whole file asked for, then the rest from where the
        // first answer stopped, and answered it with a range.
        std::vector<std::string> seen = testkit::Lines(testkit::ReadFile(root.Dir() + "/nginx-access.log"));
        ASSERT_EQ(seen.size(), 2u) << testkit::ReadFile(root.Dir() + "/nginx-access.log");
        EXPECT_EQ(seen[0], "/slower/Program.bin - 200");
        unsigned from = 0;
        char tail[8] = {};
        ASSERT_EQ(sscanf(seen[1].c_str(), "/slower/Program.bin bytes=%u- %7s", &from, tail), 2)
            << seen[1];
        EXPECT_GE(from, 20000u);
        EXPECT_LT(from, served.size());
        EXPECT_STREQ(tail, "206");
    }
    if (c.sample) {
        Movement m = ReadSamples(root.Dir() + "/samples");
        EXPECT_GE(m.downloadRates.size(), 2u) << testkit::ReadFile(root.Dir() + "/samples");
        EXPECT_GE(m.updateRates.size(), 2u) << testkit::ReadFile(root.Dir() + "/samples");
    }
    if (std::string(c.url).find("touch") != std::string::npos) {
        // The URL reached no shell: none of its commands ran anywhere.
        for (const auto& e : fs::recursive_directory_iterator(root.HostPath("/"))) {
            EXPECT_EQ(e.path().filename().string().rfind("pwn", 0), std::string::npos)
                << e.path();
        }
        EXPECT_FALSE(fs::exists(root.Dir() + "/pwn1"));
    }
}

INSTANTIATE_TEST_SUITE_P(Http, HttpRun, ::testing::ValuesIn(HttpCases()), testkit::CaseName());

}  // namespace e2e
