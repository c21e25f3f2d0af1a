// The device sandbox seen from inside: its /proc, its process view, process
// 1, the reset byte, and that nothing leaks out to the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "util.h"
#include "testkit/case_name.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunOptions;
using devroot::RunResult;

using testkit::Lines;

// A set, so texts that list the same process numbers in a different order compare equal.
std::set<std::string> Words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.insert(w);
    }
    return out;
}

// True when a host process has this exact argument vector.
bool HostProcessWithCmdline(const std::string& cmdline) {
    bool found = false;
    std::vector<std::string> pids;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            // Process directories are the entries of /proc that begin with a digit.
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
                pids.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    for (const std::string& pid : pids) {
        // A process may end between the listing and this read. The empty result then counts as no
        // match.
        std::optional<std::string> c = devsim::ReadWholeFile("/proc/" + pid + "/cmdline");
        found = found || (c && *c == cmdline);
    }
    return found;
}

// Googletest builds a new fixture object for each test, so every test starts with its own device
// root.
class SandboxTest : public ::testing::Test {
protected:
    DeviceRoot root;
};

// The probe prints its path, copies itself to /tmp/memupdate and executes the copy. The copy
// prints its own path and stops there, since it already runs from that place. Two lines in this
// order show that /proc/self/exe followed the change.
TEST_F(SandboxTest, SelfExeNamesTheRunningProgramAlsoAfterItsCopyReexecutes) {
    root.InstallExecutable(DEVSIM_PROBE, "/usr/sbin/update");
    RunResult r = root.Run({"/usr/sbin/update", "relocate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/sbin/update\n/tmp/memupdate\n");
    EXPECT_TRUE(root.Exists("/tmp/memupdate"));
}

TEST_F(SandboxTest, PidofAndPsSeeOnlyTheSandboxProcesses) {
    // A process on the host, with a name the sandbox also uses, that the
    // sandbox must neither see nor touch.
    testkit::BackgroundProcess host({"sleep", "300"});
    // A background job is a shell until it has executed sleep: wait for both.
    RunResult r = root.Shell(
        "sleep 30 & a=$!; sleep 30 & b=$!; echo $a $b; "
        "until [ $(pidof sleep | wc -w) -ge 2 ]; do sleep 0.01; done; "
        "pidof sleep; ps -o comm | grep -cx sleep");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // One line for the numbers the shell started, one for those pidof found, one for the count by
    // ps. The next checks index all three, so a missing line must stop the test.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // pidof need not list the processes in the order they were started.
    EXPECT_EQ(Words(lines[1]), Words(lines[0]));
    EXPECT_EQ(lines[2], "2");
    EXPECT_TRUE(host.Alive());
}

TEST_F(SandboxTest, KillallKillsInsideOnly) {
    // A process on the host, with a name the sandbox also uses, that the
    // sandbox must neither see nor touch.
    testkit::BackgroundProcess host({"sleep", "300"});
    // The loop waits until the job has really become sleep, since killall looks for that name. Its
    // redirection keeps the numbers pidof prints out of the compared output.
    RunResult r = root.Shell("sleep 30 & p=$!; until pidof sleep; do sleep 0.01; done >/dev/null; "
                             "killall sleep; wait $p; echo status=$?; pidof sleep || echo none left");
    EXPECT_EQ(r.status, 0) << r.err;
    // 143 is 128 + 15, the shell's status for a job ended by SIGTERM.
    EXPECT_EQ(r.out, "status=143\nnone left\n");
    EXPECT_TRUE(host.Alive());
}

// kill -0 sends nothing and only asks whether process 1 is still there, so its name is printed
// only if it outlived the three signals.
TEST_F(SandboxTest, ProcessOneIsInitAndSurvivesSignalsItRecords) {
    RunResult r = root.Shell("kill -TERM 1; kill -HUP 1; kill -USR1 1; "
                             "kill -0 1 && cat /proc/1/comm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "init\n");
    EXPECT_EQ(r.outcome, "exit 0");
    std::vector<std::string> got = r.initSignals;
    // Signals that are pending together may be taken in another order than they were sent, so only
    // the set of names is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"SIGHUP", "SIGTERM", "SIGUSR1"}));
}

TEST_F(SandboxTest, ResetByteEndsTheRunAtOnceAndIsStored) {
    // The reboot sequence: SIGTERM to process 1 three times, then "r". The
    // last signal is sent right before the byte and must still be counted.
    // Before the next one, process 1 must have taken the signal (nothing
    // pending), or two would merge into one.
    RunResult r = root.Shell(
        "taken() { while grep -q '^ShdPnd:.*[1-9a-f]' /proc/1/status; do sleep 0.01; done; }; "
        "sleep 300 & kill 1; taken; kill 1; taken; kill 1; echo before; "
        "printf r > /proc/rmc/test; echo after");
    // The byte ends the run in the middle of the script: "after" is never printed, and the
    // background sleep of 300 seconds does not hold the run up.
    EXPECT_TRUE(r.reset) << r.outcome;
    EXPECT_EQ(r.status, 120);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_EQ(r.initSignals, (std::vector<std::string>{"SIGTERM", "SIGTERM", "SIGTERM"}));
    EXPECT_EQ(root.ReadProc("rmc/test"), "r");
    // The same outcome is stored as a file in the root's directory, with the signals in the order
    // they came.
    EXPECT_EQ(devsim::ReadWholeFile(root.Dir() + "/result"),
              "reset\ninit-signals: SIGTERM SIGTERM SIGTERM\n");
}

// Only "r" resets. Another byte is stored like any write and the script goes on.
TEST_F(SandboxTest, OtherWritesToTheResetFileDoNotReset) {
    RunResult r = root.Shell("printf x > /proc/rmc/test; echo still up");
    EXPECT_EQ(r.outcome, "exit 0");
    EXPECT_EQ(r.out, "still up\n");
    EXPECT_EQ(root.ReadProc("rmc/test"), "x");
}

TEST_F(SandboxTest, FixturesAreServedAsProcAndTakeWrites) {
    root.WriteProc("board_type", "XB-2040\n");
    root.WriteProc("mounts", "ubi1_0 /var/runtime ubifs rw 0 0\n");
    RunResult r = root.Shell(
        "cat /proc/board_type /proc/mounts; echo 1 > /proc/sys/vm/drop_caches; "
        "echo new > /proc/made_here; mkdir -p /proc/a/b; echo deep > /proc/a/b/c; "
        "ls /proc | grep -x made_here; rm /proc/board_type; cat /proc/board_type");
    // The script ends with a cat of the file it has just removed, so a failing status is the
    // expected result here.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "XB-2040\nubi1_0 /var/runtime ubifs rw 0 0\nmade_here\n");
    EXPECT_EQ(r.err, "cat: can't open '/proc/board_type': No such file or directory\n");
    // Read from outside after the run has ended: what the device writes below /proc stays there
    // for the test to inspect.
    EXPECT_EQ(root.ReadProc("sys/vm/drop_caches"), "1\n");
    EXPECT_EQ(root.ReadProc("made_here"), "new\n");
    EXPECT_EQ(root.ReadProc("a/b/c"), "deep\n");
    // The rm inside also took away the fixture that WriteProc had put there.
    EXPECT_FALSE(devsim::PathExists(root.FixturePath("board_type")));
}

// The sandbox lists a process as a symbolic link in /proc, which test -L checks. grep -x compares
// the whole line, so process 12 is not mistaken for 123.
TEST_F(SandboxTest, AnEndedProcessVanishesFromProcAtOnce) {
    RunResult r = root.Shell("sleep 30 & p=$!; test -L /proc/$p && echo listed; "
                             "kill $p; wait $p; test -L /proc/$p || echo gone; "
                             "ls /proc | grep -qx $p || echo unlisted");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "listed\ngone\nunlisted\n");
}

TEST_F(SandboxTest, WritesStayInsideTheSandbox) {
    // The test's own process number makes the name unique, so a file from another run on the host
    // cannot cause a false failure.
    std::string name = "devsim-leak-check-" + std::to_string(getpid());
    RunResult r = root.Shell("echo tmp > /tmp/" + name + "; echo log > /var/log/" + name +
                             "; echo root > /" + name);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(root.ReadFile("/tmp/" + name), "tmp\n");
    EXPECT_EQ(root.ReadFile("/var/log/" + name), "log\n");
    EXPECT_EQ(root.ReadFile("/" + name), "root\n");
    // The same absolute paths are looked up on the host, where none of the three files may exist.
    for (const char* dir : {"/tmp/", "/var/log/", "/"}) {
        EXPECT_FALSE(devsim::PathExists(dir + name)) << dir << name << " written on the host";
    }
}

// One sleep in the background and one in front, both far longer than the limit of one second, so
// the run can only end through the timeout.
TEST_F(SandboxTest, TimeoutEndsTheRun) {
    RunOptions o;
    o.timeoutSec = 1;
    RunResult r = root.Shell("sleep 30 & sleep 30", o);
    EXPECT_TRUE(r.timedOut) << r.outcome;
    EXPECT_EQ(r.status, 124);
}

TEST_F(SandboxTest, HostCommandServesTheSandboxLoopbackAndEndsWithTheRun) {
    // A unique argument lets the test find the server's process afterwards.
    std::string linger = std::to_string(300 + getpid() % 1000) + ".5";
    RunOptions o;
    // The server answers one connection, then exec turns its shell into the sleep. That leaves a
    // process which would outlive the run unless it is ended, under a command line the test can
    // recognise. The wait for the port keeps the client from connecting too early.
    o.devsimArgs = {"--net", "--host",
                    "/bin/busybox nc -l -p 5555 -e /bin/echo served; exec sleep " + linger,
                    "--wait-port", "tcp:5555"};
    RunResult r = root.Shell("nc 127.0.0.1 5555", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served\n");
    // /proc ends each argument with a NUL, so the text must have one after the last word as well
    // to match exactly.
    EXPECT_FALSE(HostProcessWithCmdline("sleep" + std::string(1, '\0') + linger +
                                        std::string(1, '\0')));
}

TEST_F(SandboxTest, TmpfsOptionMountsAFreshMemoryFileSystem) {
    RunOptions o;
    o.devsimArgs = {"--tmpfs", "/tmp"};
    // stat -f reports the file system, not the directory, and prints its type by name.
    RunResult r = root.Shell("stat -f -c %T /tmp; echo x > /tmp/in-ram", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tmpfs\n");
    // The file was written to the memory file system, which is gone with the run, so the root's
    // own /tmp never received it.
    EXPECT_FALSE(root.Exists("/tmp/in-ram"));
}

// The option that binds a host directory, and whether the sandbox may write through it.
struct BindCase {
    const char* name;
    const char* option;
    bool writable;
};

class BindTest : public ::testing::TestWithParam<BindCase> {
protected:
    DeviceRoot root;
};

TEST_P(BindTest, HostDirectoryAppearsWithTheRequestedAccess) {
    const BindCase& c = GetParam();
    std::string host = root.Dir() + "/hostside";
    ASSERT_EQ(devsim::MakeDirs(host), 0);
    ASSERT_EQ(devsim::WriteWholeFile(host + "/f", "from host\n"), 0);
    RunOptions o;
    o.devsimArgs = {c.option, host + ":/mnt/h"};
    RunResult r = root.Shell("cat /mnt/h/f; echo inside > /mnt/h/g", o);
    EXPECT_EQ(r.out, "from host\n");
    // The shell's status is that of its last command, the write to g, so it is zero exactly when
    // the bind is writable.
    EXPECT_EQ(r.status == 0, c.writable) << r.err;
    EXPECT_EQ(devsim::PathExists(host + "/g"), c.writable);
    // The mount point stays an empty directory in the root.
    EXPECT_FALSE(root.Exists("/mnt/h/f"));
}

const BindCase kBindCases[] = {
    {"ReadOnly", "--bind", false},
    {"Writable", "--bind-rw", true},
};

INSTANTIATE_TEST_SUITE_P(Devsim, BindTest, ::testing::ValuesIn(kBindCases),
                         testkit::CaseName());

// A command with its input, and everything the caller must get back. The outcome text tells a
// normal exit from a death by signal, which the status number alone does not.
struct PassCase {
    const char* name;
    std::vector<std::string> argv;
    std::string stdinText;
    int status;
    std::string outcome;
    std::string out;
    std::string err;
};

class PassThroughTest : public ::testing::TestWithParam<PassCase> {
protected:
    DeviceRoot root;
};

TEST_P(PassThroughTest, StatusAndStreamsReachTheCaller) {
    const PassCase& c = GetParam();
    RunOptions o;
    o.stdinText = c.stdinText;
    RunResult r = root.Run(c.argv, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The statuses follow the shell's habit: 128 + 9 = 137 for a process killed by signal 9, and 127
// for a program that cannot be found.
const PassCase kPassCases[] = {
    {"ExitCode", {"/bin/sh", "-c", "exit 7"}, "", 7, "exit 7", "", ""},
    {"KilledBySignal", {"/bin/sh", "-c", "kill -KILL $$"}, "", 137, "signal 9", "", ""},
    {"StdinToStdout", {"/bin/cat"}, "a b\nc\n", 0, "exit 0", "a b\nc\n", ""},
    {"Stderr", {"/bin/sh", "-c", "echo oops >&2"}, "", 0, "exit 0", "", "oops\n"},
    {"FoundOnDevicePath", {"nandwrite_mboot"}, "", 2, "exit 2", "",
     "nandwrite_mboot: usage: -g OFFSET -l LENGTH -m FILE are required\n"},
    {"MissingProgram", {"/no/such/program"}, "", 127, "exit 127", "",
     "devsim: cannot run /no/such/program: No such file or directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Devsim, PassThroughTest, ::testing::ValuesIn(kPassCases),
                         testkit::CaseName());

// Which of devsim's own variables reach COMMAND: the sanitizers' settings
// must, or a report inside ends with status 1 instead of the abort.
struct EnvCase {
    const char* name;
    bool passed;
};

class EnvironmentTest : public ::testing::TestWithParam<EnvCase> {
protected:
    // Sets the variable in the test process itself, from where it is handed on when the sandbox
    // starts. The old value is kept so that the test program's own settings survive.
    void SetUp() override {
        const char* old = getenv(GetParam().name);
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ASSERT_EQ(setenv(GetParam().name, "devsim-env-probe", 1), 0);
    }
    void TearDown() override {
        // An unset variable and an empty one are different things, which is why the saved value is
        // optional: the first must be removed again, the second put back.
        if (saved_) {
            setenv(GetParam().name, saved_->c_str(), 1);
        } else {
            unsetenv(GetParam().name);
        }
    }
    DeviceRoot root;
    std::optional<std::string> saved_;
};

TEST_P(EnvironmentTest, OnlyTheListedVariablesReachTheCommand) {
    const EnvCase& c = GetParam();
    RunResult r = root.Run({"/usr/bin/env"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Whole lines are compared, so another variable that merely ends or begins alike does not
    // count.
    const bool found = std::find(lines.begin(), lines.end(),
                                 std::string(c.name) + "=devsim-env-probe") != lines.end();
    EXPECT_EQ(found, c.passed) << r.out;
}

// ASAN_OPTIONS_X begins with a listed name and MY_OPTIONS ends like one, so a filter that looked
// at only a part of the name would fail here.
const EnvCase kEnvCases[] = {
    {"ASAN_OPTIONS", true},   {"UBSAN_OPTIONS", true}, {"TSAN_OPTIONS", true},
    {"LSAN_OPTIONS", true},   {"GTEST_COLOR", true},   {"TZ", true},
    {"ASAN_OPTIONS_X", false}, {"MY_OPTIONS", false},  {"LD_PRELOAD", false},
};

INSTANTIATE_TEST_SUITE_P(Devsim, EnvironmentTest, ::testing::ValuesIn(kEnvCases),
                         testkit::CaseName());

#ifdef DEVSIM_HAVE_UPDATE
TEST_F(SandboxTest, RealUpdaterRunsUnchangedInTheRoot) {
    root.InstallExecutable(devroot::UpdateExecutable());
    RunResult r = root.Run({"/usr/sbin/update", "-help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("-tftp"), std::string::npos) << r.out;
}
#endif

// A static armhf program: the given instructions at 0x10054, then data.
std::string TinyArmProgram(const std::vector<unsigned>& code, const std::string& data) {
    // Both helpers write the low byte first, as the ELF header built below declares.
    auto u16 = [](std::string& s, unsigned v) { s += char(v & 0xff); s += char(v >> 8); };
    auto u32 = [&](std::string& s, unsigned v) { u16(s, v & 0xffff); u16(s, v >> 16); };
    const unsigned base = 0x10000;
    // The ELF header takes 52 bytes and the single program header 32, so the code starts at 84 =
    // 0x54 in the file. With eight instructions and four bytes of data the size is 120.
    const unsigned size = static_cast<unsigned>(52 + 32 + 4 * code.size() + data.size());
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape. Seven bytes here and nine zeros make up the 16 identification bytes.
    std::string e("\x7f" "ELF\x01\x01\x01", 7);
    e.append(9, '\0');
    u16(e, 2); u16(e, 40); u32(e, 1);           // executable, ARM, version
    u32(e, base + 84); u32(e, 52); u32(e, 0);   // entry, program headers, no sections
    u32(e, 0x05000400);                         // EABI 5, hard float
    u16(e, 52); u16(e, 32); u16(e, 1); u16(e, 40); u16(e, 0); u16(e, 0);
    u32(e, 1); u32(e, 0); u32(e, base); u32(e, base);  // PT_LOAD of the whole file
    u32(e, size); u32(e, size); u32(e, 5); u32(e, 0x1000);
    for (unsigned c : code) {
        u32(e, c);
    }
    return e + data;
}

// Writes "arm\n" and exits with 42.
std::string ArmHello() {
    // In ARM code pc reads as the address of the instruction plus 8. The add stands at 0x10058, so
    // r1 becomes 0x10058 + 8 + 20 = 0x10074, the first byte after the eight instructions. Adding
    // or removing an instruction changes that offset.
    return TinyArmProgram({0xe3a00001,   // mov r0, #1
                           0xe28f1014,   // add r1, pc, #20   (the text)
                           0xe3a02004,   // mov r2, #4
                           0xe3a07004,   // mov r7, #4        (write)
                           0xef000000,   // svc 0
                           0xe3a0002a,   // mov r0, #42
                           0xe3a07001,   // mov r7, #1        (exit)
                           0xef000000},  // svc 0
                          "arm\n");
}

// Executes /usr/bin/armhello; exits with 1 when that fails.
std::string ArmExec() {
    std::string path = "/usr/bin/armhello";
    // Eight instructions take 32 bytes and the argument array 8, so the path lies 40 bytes behind
    // the start of the code, at 0x1007c. The first add reaches the same address: 0x10054 + 8 + 32.
    const unsigned pathAddr = 0x10054 + 40;
    std::string argv;
    // The argument array holds the address of the path and a null pointer that ends it, each
    // written as four bytes, low byte first.
    for (unsigned v : {pathAddr, 0u}) {
        for (int i = 0; i < 4; ++i) {
            argv += static_cast<char>((v >> (8 * i)) & 0xff);
        }
    }
    return TinyArmProgram({0xe28f0020,   // add r0, pc, #32   (the path)
                           0xe28f1014,   // add r1, pc, #20   (argv)
                           0xe3a02000,   // mov r2, #0
                           0xe3a0700b,   // mov r7, #11       (execve)
                           0xef000000,   // svc 0
                           0xe3a00001,   // mov r0, #1
                           0xe3a07001,   // mov r7, #1        (exit)
                           0xef000000},  // svc 0
                          argv + path + std::string(1, '\0'));
}

// Puts the two hand-made ARM programs into the root. A skip in SetUp also keeps the test body from
// running, so the tests need no check of their own for the emulator.
class ArmTest : public SandboxTest {
protected:
    void SetUp() override {
        if (!devsim::PathExists("/usr/bin/qemu-arm-static")) {
            GTEST_SKIP() << "qemu-arm-static is not installed";
        }
        root.WriteFile("/usr/bin/armhello", ArmHello(), 0755);
        root.WriteFile("/usr/bin/armexec", ArmExec(), 0755);
    }
};

TEST_F(ArmTest, ArmProgramRunsThroughTheEmulator) {
    // The bare name is looked up on the device's path.
    RunResult r = root.Run({"armhello"});
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_EQ(r.out, "arm\n");
}

#if defined(__SANITIZE_THREAD__)
// The sanitizer's own thread keeps devsim out of a user namespace.
#define MAYBE_NEEDS_USERNS(name) DISABLED_##name
#else
#define MAYBE_NEEDS_USERNS(name) name
#endif

TEST_F(ArmTest, MAYBE_NEEDS_USERNS(ArmProgramStartsAnotherArmProgram)) {
    // As the updater does when it runs its copy in /tmp.
    RunResult r = root.Run({"/usr/bin/armexec"});
    // 42 can only come from the second program, which has replaced the first. Had the execve
    // failed, the first would have ended with 1.
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_EQ(r.out, "arm\n");
}

TEST_F(ArmTest, MAYBE_NEEDS_USERNS(ShellStartsArmProgramsWhenAskedFor)) {
    RunOptions o;
    o.devsimArgs = {"--arm-binfmt"};
    RunResult r = root.Shell("armexec; echo $?", o);
    // The shell ends with the status of echo, so this is 0 although armexec gave 42, which appears
    // in the output instead.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "arm\n42\n");
}

}  // namespace
