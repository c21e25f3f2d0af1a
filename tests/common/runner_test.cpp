/*
 * Runs real shells and programs through RunShellCommand, ExecArgv and RunArgvCommand, and checks
 * the status each returns against the text it prints. Each check opens a capture with
 * CaptureStdout before the call and ends it with GetCapturedStdout. The signal tests put a
 * counting handler in place first, so a change of disposition shows up either as a different
 * handler or as a wrong count. The limit tests feed RunArgvCommand generated command lines that
 * lie just inside and just outside each bound.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/runner.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

// Runner cases log through the update log; give them a scratch one.
class RunnerTest : public ::testing::Test {
protected:
    std::string LogText() const { return log_.Text(); }
    testkit::LogCapture log_{std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName() +
                             ".log"};
};

TEST_F(RunnerTest, ShellExitCodesAndSignals) {
    testkit::CaptureStdout();
    // A normal exit passes its code through, 127 is the shell's own code for a command it cannot
    // find, and a null command gives -1. None of the three may print or log anything.
    EXPECT_EQ(RunShellCommand("exit 3"), 3);
    EXPECT_EQ(RunShellCommand("no-such-command-here 2>/dev/null"), 127);
    EXPECT_EQ(RunShellCommand(nullptr), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(LogText(), "");

    testkit::CaptureStdout();
    // $$ is the shell's own pid, so the shell itself dies. The result is the bare signal number 9,
    // not the 137 a shell would report for a killed child.
    EXPECT_EQ(RunShellCommand("kill -9 $$"), 9);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n");
    EXPECT_NE(LogText().find("exit status: 9 cmd: kill -9 $$\n"), std::string::npos);
}

TEST_F(RunnerTest, ExecArgvReportsStopAndContinue) {
    // The child stops itself; a helper it left behind continues it.
    const char* script = "( sleep 0.3; kill -CONT $$ ) & kill -STOP $$; sleep 0.3; exit 5";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script), nullptr};
    testkit::CaptureStdout();
    // The shell stops at once and the helper continues it after 0.3 s. The second sleep keeps it
    // alive a little longer, so the waiting parent can see the continued state before the exit
    // with 5 replaces it.
    EXPECT_EQ(ExecArgv(argv), 5);
    std::string out = testkit::GetCapturedStdout();
    // Signal 19 is SIGSTOP on x86 and ARM Linux. What comes before these words in the message is
    // left open.
    EXPECT_NE(out.find(" stopped by signal 19\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" continued by signal\n"), std::string::npos) << out;
}

TEST_F(RunnerTest, ExecArgvKilledAndMissingProgram) {
    char* killed[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                      const_cast<char*>("kill -9 $$"), nullptr};
    testkit::CaptureStdout();
    // Death by a signal is -1 here, whereas RunShellCommand returns the signal's number.
    EXPECT_EQ(ExecArgv(killed), -1);
    EXPECT_NE(testkit::GetCapturedStdout().find(" killed by signal 9\n"),
              std::string::npos);

    testkit::CaptureStdout();
    EXPECT_EQ(RunArgvCommand("/no/such/program arg"), 1);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Failed to exe cmd No such file or directory\n");
}

// While a shell command runs the whole updater ignores SIGINT and SIGQUIT
// (an operator's Ctrl-C reaches the command, not the updater); the command
// gets the updater's own dispositions back, and so does the updater once the
// command has ended, with its signal mask as before. (The shell clears the
// mask it starts with, so the child's mask cannot be seen from here.)
struct SignalCase {
    const char* name;
    int signal;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// Written inside a signal handler, which may portably touch only an object of this type or a
// lock-free atomic.
volatile sig_atomic_t gCaught = 0;
void Count(int) { gCaught = gCaught + 1; }

class ShellSignalTest : public RunnerTest, public testing::WithParamInterface<SignalCase> {
protected:
    // The handler stands before the test body runs, so the disposition to be restored is Count and
    // not the default. The counter is global and a former case may have left it at 1, hence the
    // reset.
    void SetUp() override {
        struct sigaction counting {};
        counting.sa_handler = Count;
        sigemptyset(&counting.sa_mask);
        ASSERT_EQ(sigaction(GetParam().signal, &counting, &previous_), 0);
        gCaught = 0;
    }
    // Dispositions belong to the process, so without this the handler would outlive the test and
    // swallow a real Ctrl-C.
    void TearDown() override { sigaction(GetParam().signal, &previous_, nullptr); }
    struct sigaction previous_ {};
};

TEST_P(ShellSignalTest, IgnoredWhileTheCommandRunsRestoredAfter) {
    const int sig = GetParam().signal;
    sigset_t maskBefore;
    // With a null set the call changes nothing and only reads the mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &maskBefore), 0);

    // The command signals the updater, its parent, while the updater waits.
    const std::string cmd = "kill -" + std::to_string(sig) + " $PPID";
    testkit::CaptureStdout();
    // The 0 is the exit code of kill, so the signal was sent. The count still at 0 then shows that
    // it was ignored and not handled.
    EXPECT_EQ(RunShellCommand(cmd.c_str()), 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(gCaught, 0);

    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &Count);
    sigset_t maskAfter;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &maskAfter), 0);
    // The sets are compared signal by signal, as sigset_t has no comparison of its own.
    for (int s = 1; s < SIGRTMIN; ++s) {
        EXPECT_EQ(sigismember(&maskAfter, s), sigismember(&maskBefore, s)) << "signal " << s;
    }
    // raise returns only after the handler has run, so the count can be read at once. A signal
    // left blocked would stay pending and leave it at 0.
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(gCaught, 1);
}

TEST_P(ShellSignalTest, TheCommandItselfCanBeEndedByIt) {
    const int sig = GetParam().signal;
    // SIGQUIT dumps core by default, and ulimit keeps a core file from being written.
    const std::string cmd = "ulimit -c 0; kill -" + std::to_string(sig) + " $$";
    testkit::CaptureStdout();
    // An ignored signal stays ignored across exec. Had the shell inherited SIG_IGN, its kill would
    // do nothing and the result would be 0.
    EXPECT_EQ(RunShellCommand(cmd.c_str()), sig);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "system: Abnormal signal termination, exit status: " + std::to_string(sig) +
                  " cmd: " + cmd + "\n");
    EXPECT_EQ(gCaught, 0);
}

// Commands of several threads overlap (the decryption stage runs six): the
// signals stay ignored until the last one ends, then come back.
TEST_P(ShellSignalTest, OverlappingCommandsRestoreOnceAllEnded) {
    const int sig = GetParam().signal;
    // Reads the disposition without changing it. It is shared by all threads, so this thread sees
    // what the command threads set.
    auto disposition = [sig] {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        return now.sa_handler;
    };
    std::thread first([] { EXPECT_EQ(RunShellCommand("sleep 0.3"), 0); });
    // The second command may start only once the first has the signal ignored, so that it meets a
    // disposition already changed.
    while (disposition() != SIG_IGN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Started just after the first, it has about 0.5 s left when the first ends, which leaves time
    // for the check between the joins.
    std::thread second([] { EXPECT_EQ(RunShellCommand("sleep 0.8"), 0); });
    first.join();
    // The second command still runs.
    EXPECT_EQ(disposition(), SIG_IGN);
    second.join();
    EXPECT_EQ(disposition(), &Count);
}

const SignalCase kSignalCases[] = {
    {"Interrupt", SIGINT},
    {"Quit", SIGQUIT},
};

INSTANTIATE_TEST_SUITE_P(Shell, ShellSignalTest, testing::ValuesIn(kSignalCases),
                         testkit::CaseName());

// The count includes the program: Words(30, 2) is /bin/true and 29 times "ww", 96 characters in
// all, so the length limit does not interfere.
std::string Words(int count, size_t len) {
    std::string cmd = "/bin/true";
    for (int i = 1; i < count; ++i) {
        cmd += ' ';
        cmd += std::string(len, 'w');
    }
    return cmd;
}

struct LimitCase {
    const char* name;
    std::string command;
    int result;
    const char* output;
};

class ArgvLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ArgvLimitTest, Limits) {
    const LimitCase& c = GetParam();
    testkit::CaptureStdout();
    EXPECT_EQ(RunArgvCommand(c.command.c_str()), c.result);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.output);
}

// Trailing blanks add length but no words, so only the length limit is tested. n must be at least
// 10, the length of the start, or the subtraction wraps around.
std::string OfLength(size_t n) {
    std::string cmd = "/bin/true ";
    cmd += std::string(n - cmd.size(), ' ');
    return cmd;
}

std::string LongWord(size_t n) { return "/bin/true " + std::string(n, 'x'); }

// The number in a refusal is the word's index counted from 0: the 31st word is reported as 30, and
// the word after the program as 1. In RunsOfSeparators the quotes reach sh as they are, and sh
// removes them before it runs exit.
const LimitCase kLimitCases[] = {
    {"Length511", OfLength(511), 0, ""},
    {"Length512", OfLength(512), -1, "Invalid argument: cmd len 512\n"},
    {"Words30", Words(30, 2), 0, ""},
    {"Words31", Words(31, 2), -1, "Invalid argument: arg num 30 arg len 2\n"},
    {"Word63", LongWord(63), 0, ""},
    {"Word64", LongWord(64), -1, "Invalid argument: arg num 1 arg len 64\n"},
    {"RunsOfSeparators", std::string(" \t /bin/sh\t\t -c   \t 'exit'  "), 0, ""},
    {"ExitCodePassed", std::string("/bin/false"), 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Commands, ArgvLimitTest, ::testing::ValuesIn(kLimitCases),
                         testkit::CaseName());

}  // namespace
