// The progress tool beside a real installing run in the device sandbox, as a
// script on the device starts it: "update ... & update progress --json". The
// JSON lines must show the run's phases in order and its outcome, and the
// tool's exit status must be the run's. On a real terminal (a tmux pane) its
// line is redrawn in place and cleared at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "install_run.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

struct ProgressCase {
    const char* name;
    bool damaged;  // one data byte changed after signing: the CRC fails
    // Seconds the tool starts after the run: it joins a run under way.
    int lateBy;
    // Started through its link rather than as "update progress".
    bool link;
    // Kernel and program encrypted (and a boot loader, which encryption
    // needs): the second stage decrypts before it writes.
    bool encrypted;
    std::vector<std::string> phases;
    std::string last;
    int status;
};

class ProgressBesideRun : public testing::TestWithParam<ProgressCase> {};

// Options of a shell script in the root that starts the updater: an emulated
// updater needs the sandbox's emulator registration, which devsim makes by
// itself only when the command is the updater.
devroot::RunOptions ScriptOptions(devroot::RunOptions o) {
    if (devroot::UpdaterIsEmulated()) {
        o.devsimArgs.push_back("--arm-binfmt");
    }
    return o;
}

// The value of a field in one JSON line of the tool.
std::string Field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) {
        return "";
    }
    size_t from = at + key.size();
    size_t to = json.find_first_of(",}", from);
    std::string v = json.substr(from, to - from);
    if (v.size() >= 2 && v.front() == '"') {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

TEST_P(ProgressBesideRun, JsonLinesFollowThePhasesToTheOutcome) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const ProgressCase& c = GetParam();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    std::string package;
    if (c.encrypted) {
        const std::string build = root.Dir() + "/build-encrypted";
        testkit::WriteFile(build + "/uboot", Pattern(5000, 3));
        testkit::WriteFile(build + "/kernel", im.kernel);
        testkit::WriteFile(build + "/program", im.program);
        testkit::ProcessResult made = testkit::RunProcess(
            {E2E_PKGTOOL, "create", "--output", build + "/Program.bin", "--inner",
             "KQLTV700R015B05", "--pub", "B0131P05", "--compat", kBoard, "--key-text", "kt",
             "--encrypt", "--image", "0=" + build + "/uboot", "--image", "3=" + build + "/kernel",
             "--image", "4=" + build + "/program", "--image",
             "8=" + std::string(devroot::UpdateExecutable()), "--sign-key",
             TestKeys().privateKey});
        ASSERT_EQ(made.status, 0) << made.err;
        package = testkit::ReadFile(build + "/Program.bin");
    } else {
        package = testkit::ReadFile(BuildPackage(root, im, "all"));
    }
    if (c.damaged) {
        package[4096 + 100] ^= 0x5a;
    }
    root.WriteFile("/mnt/usb/Program.bin", package);
    // An earlier run's files: the tool must not take them for this run's.
    root.WriteFile("/tmp/update_rate.log", "100");
    root.WriteFile("/var/log/update.log",
                   "2026-12-30 10:00:00[update.c 96]Start update process: update -local /tmp all \n"
                   "2026-12-30 10:00:09[update.c 139]Update success. System reboot now...\n");
    std::filesystem::last_write_time(root.HostPath("/tmp/update_rate.log"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(1));

    const std::string script =
        std::string(c.link ? "ln -s update /usr/sbin/update_progress; " : "") +
        "/usr/sbin/update -local /mnt/usb all -wait > /tmp/run.out 2>&1 & sleep " +
        std::to_string(c.lateBy) + "; " +
        (c.link ? "/usr/sbin/update_progress" : "/usr/sbin/update progress") +
        " --json > /tmp/progress.json 2> /tmp/progress.err; echo $? > /tmp/progress.rc; wait";
    RunResult r = root.Shell(script, ScriptOptions(WithShim()));
    const std::string json = root.ReadFile("/tmp/progress.json").value_or("");
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");
    SCOPED_TRACE("progress:\n" + json + "log:\n" + log);

    EXPECT_EQ(root.ReadFile("/tmp/progress.rc").value_or(""), std::to_string(c.status) + "\n");
    EXPECT_EQ(root.ReadFile("/tmp/progress.err").value_or("?"), "");
    const std::vector<std::string> lines = testkit::Lines(json);
    ASSERT_FALSE(lines.empty());
    // The phases in order, each once, and every line running but the last.
    std::vector<std::string> phases;
    int lastPercent = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string phase = Field(lines[i], "phase");
        if (phases.empty() || phases.back() != phase) {
            phases.push_back(phase);
        }
        EXPECT_EQ(Field(lines[i], "result"), i + 1 == lines.size() ? c.last : "running")
            << lines[i];
        EXPECT_EQ(Field(lines[i], "download_percent"), "null") << lines[i];
        const int percent = std::stoi(Field(lines[i], "percent"));
        EXPECT_GE(percent, c.damaged ? 0 : lastPercent) << lines[i];
        lastPercent = percent;
        EXPECT_FALSE(Field(lines[i], "time").empty()) << lines[i];
    }
    EXPECT_EQ(phases, c.phases);
    if (!c.damaged) {
        EXPECT_EQ(Field(lines.back(), "percent"), "100");
        // The run itself wrote the flash.
        EXPECT_TRUE(Flash(root, "/dev/mtd5").substr(0, im.program.size()) == im.program);
    } else {
        EXPECT_TRUE(r.reset) << r.outcome;
    }
}

const ProgressCase kCases[] = {
    {.name = "Success",
     .damaged = false,
     .lateBy = 0,
     .link = false,
     .encrypted = false,
     .phases = {"download", "check", "write", "done"},
     .last = "success",
     .status = 0},
    {.name = "CrcFailure",
     .damaged = true,
     .lateBy = 0,
     .link = false,
     .encrypted = false,
     .phases = {"download", "check", "failed"},
     .last = "failed",
     .status = 1},
    // Started during the checks, through its link: it reads the run's lines
    // from its start line on, and takes neither the earlier run's lines nor
    // its rate file (100) for this run's.
    {.name = "JoinsRunUnderWay",
     .damaged = false,
     .lateBy = 2,
     .link = true,
     .encrypted = false,
     .phases = {"check", "write", "done"},
     .last = "success",
     .status = 0},
    {.name = "EncryptedPackage",
     .damaged = false,
     .lateBy = 0,
     .link = false,
     .encrypted = true,
     .phases = {"download", "check", "decrypt", "write", "done"},
     .last = "success",
     .status = 0},
};

INSTANTIATE_TEST_SUITE_P(Runs, ProgressBesideRun, testing::ValuesIn(kCases), testkit::CaseName());

// The rows of a pane that hold the live line.
std::vector<size_t> LiveRows(const std::vector<std::string>& pane) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < pane.size(); ++i) {
        if (pane[i].rfind("update: ", 0) == 0) {
            rows.push_back(i);
        }
    }
    return rows;
}

TEST(ProgressOnTerminal, LineIsRedrawnInPlaceAndClearedAtTheEnd) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "all")));

    std::string command = ShellQuote(devroot::DevsimExecutable()) + " --dir " +
                          ShellQuote(root.Dir()) + " --timeout 150";
    // Appended piece by piece: GCC 12 reports a false overlap for a literal
    // joined to a temporary string here at -O2.
    for (const std::string& a : ScriptOptions(WithShim()).devsimArgs) {
        command += ' ';
        command += ShellQuote(a);
    }
    command += " -- /bin/sh -c ";
    command += ShellQuote("/usr/sbin/update -local /mnt/usb all -wait > /tmp/run.out 2>&1 & "
                          "/usr/sbin/update progress; echo $? > /tmp/progress.rc; wait");
    // A server of the test's own, its socket in the sandbox directory (named
    // relative to it: the full path is too long for a socket).
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", "tmux.sock", "-f", "/dev/null"});
        testkit::ProcessOptions o;
        o.cwd = root.Dir();
        return testkit::RunProcess(args, o);
    };
    testkit::ProcessResult t =
        tmux({"new-session", "-d", "-x", "100", "-y", "20", "env", "PS1=$ ", "/bin/sh"});
    ASSERT_EQ(t.status, 0) << t.err;
    t = tmux({"send-keys", "-t", "0", command, "Enter"});
    ASSERT_EQ(t.status, 0) << t.err;

    // Captures of the pane while the run goes on, until the outcome shows.
    std::vector<std::vector<std::string>> captures;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(160);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        t = tmux({"capture-pane", "-p", "-t", "0"});
        captures.push_back(testkit::Lines(t.out));
        ended = t.out.find("update succeeded after ") != std::string::npos;
    }
    // The script records the tool's status once the tool has ended.
    while (ended &&
           root.ReadFile("/tmp/progress.rc").value_or("").find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)tmux({"kill-server"});
    ASSERT_TRUE(ended) << "the outcome never showed";
    EXPECT_EQ(root.ReadFile("/tmp/progress.rc").value_or(""), "0\n");

    // Never more than one live line, always on the same row: redrawn in
    // place, no scrolling. It showed the run's phases as they came.
    std::vector<std::string> phases;
    size_t row = 0;
    bool seen = false;
    for (const auto& pane : captures) {
        const std::vector<size_t> rows = LiveRows(pane);
        ASSERT_LE(rows.size(), 1u) << testing::PrintToString(pane);
        if (rows.empty()) {
            continue;
        }
        if (seen) {
            EXPECT_EQ(rows[0], row) << testing::PrintToString(pane);
        }
        row = rows[0];
        seen = true;
        const std::string phase = pane[row].substr(8, pane[row].find(' ', 8) - 8);
        if (phases.empty() || phases.back() != phase) {
            phases.push_back(phase);
        }
    }
    ASSERT_TRUE(seen) << "no live line in any capture";
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "check", "write"}));
    // At the end the live line is gone: the outcome stands on its row.
    const std::vector<std::string>& last = captures.back();
    EXPECT_TRUE(LiveRows(last).empty()) << testing::PrintToString(last);
    ASSERT_GT(last.size(), row);
    EXPECT_EQ(last[row].rfind("update succeeded after 0:", 0), 0u) << testing::PrintToString(last);
}

}  // namespace

namespace {

// A check-only run that downloads its package by HTTP from nginx at 20 KB/s:
// the JSON lines show the download's percentage rising to 100 during the
// download phase, then the checks and the outcome.
TEST(ProgressOfHttpRun, DownloadPercentRisesThenChecksFollow) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareDevice(root, DeviceSpec{.pubKey = true});
    const std::string package = MakePackage(root, PackageSpec{});
    const std::string dir = root.Dir();
    std::filesystem::create_directories(dir + "/www/slow");
    std::filesystem::create_directories(dir + "/nginx-tmp");
    std::filesystem::copy_file(package, dir + "/www/slow/Program.bin");
    testkit::WriteFile(
        dir + "/nginx.conf",
        "daemon off;\nmaster_process off;\nuser root;\npid " + dir + "/nginx.pid;\nerror_log " +
            dir + "/nginx-error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n" +
            "  client_body_temp_path " + dir + "/nginx-tmp;\n  proxy_temp_path " + dir +
            "/nginx-tmp;\n  fastcgi_temp_path " + dir + "/nginx-tmp;\n  uwsgi_temp_path " + dir +
            "/nginx-tmp;\n  scgi_temp_path " + dir + "/nginx-tmp;\n  server { listen 127.0.0.1:80; " +
            "root " + dir + "/www;\n    location /slow/ { limit_rate 20k; } }\n}\n");
    devroot::RunOptions options;
    options.devsimArgs = {"--net", "--host",
                          "exec /usr/sbin/nginx -c " + ShellQuote(dir + "/nginx.conf") + " -e " +
                              ShellQuote(dir + "/nginx-error.log"),
                          "--wait-port", "tcp:80"};
    options.timeoutSec = 120;
    RunResult r = root.Shell(
        "/usr/sbin/update -mycloud http://127.0.0.1/slow/Program.bin all -check > /tmp/run.out "
        "2>&1 & /usr/sbin/update progress --json > /tmp/progress.json; echo $? > /tmp/progress.rc; "
        "wait",
        ScriptOptions(options));
    const std::string json = root.ReadFile("/tmp/progress.json").value_or("");
    SCOPED_TRACE("progress:\n" + json + "run:\n" + root.ReadFile("/tmp/run.out").value_or(""));
    EXPECT_EQ(root.ReadFile("/tmp/progress.rc").value_or(""), "0\n");

    const std::vector<std::string> lines = testkit::Lines(json);
    std::vector<std::string> phases;
    std::vector<int> downloads;
    for (const std::string& l : lines) {
        const std::string phase = Field(l, "phase");
        if (phases.empty() || phases.back() != phase) {
            phases.push_back(phase);
        }
        if (phase == "download" && Field(l, "download_percent") != "null") {
            downloads.push_back(std::stoi(Field(l, "download_percent")));
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "check", "done"}));
    // Several steps on the way, never back; the last ones may come with the
    // checks, which start as soon as the package is there.
    ASSERT_GE(downloads.size(), 3u);
    EXPECT_TRUE(std::is_sorted(downloads.begin(), downloads.end()));
    EXPECT_LT(downloads.front(), 50);
    EXPECT_EQ(Field(lines.back(), "result"), "success");
    EXPECT_EQ(Field(lines.back(), "download_percent"), "100");
}

}  // namespace

namespace {

// Without a run the tool waits for one as long as --timeout allows, reading
// an earlier run's files as no run; a wrong command line stops it at once.
TEST(ProgressWithoutRun, WaitsForTheTimeoutThenGivesUp) {
    DeviceRoot root;
    root.InstallExecutable(devroot::UpdateExecutable());
    root.WriteFile("/tmp/update_rate.log", "100");
    root.WriteFile("/tmp/update.lock", "");
    root.WriteFile("/var/log/update.log",
                   "2026-12-30 10:00:00[update.c 96]Start update process: update -local /tmp all \n");
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"/usr/sbin/update", "progress", "--json", "--timeout", "1"}, 2,
         "update progress: no update started within 1 s\n"},
        {{"/usr/sbin/update_progress", "--timeout", "-1"}, 3,
         "update progress: bad timeout '-1'\nusage: update progress [--json] [--timeout SECONDS]\n"},
    };
    for (const auto& c : cases) {
        devroot::RunOptions o;
        o.timeoutSec = 30;
        RunResult r = c.argv[0] == "/usr/sbin/update_progress"
                          ? root.Shell("ln -sf update /usr/sbin/update_progress && exec "
                                       "/usr/sbin/update_progress --timeout -1",
                                       ScriptOptions(o))
                          : root.Run(c.argv, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The files are as they were.
    EXPECT_EQ(root.ReadFile("/tmp/update_rate.log").value_or(""), "100");
    EXPECT_EQ(root.ReadFile("/tmp/update.lock").value_or("?"), "");
}

}  // namespace
