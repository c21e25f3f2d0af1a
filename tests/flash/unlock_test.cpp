// The NOR unlock at the end of a run and the operator's confirmation, the
// latter typed into a real pseudo-terminal.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "flash/layout.h"
#include "flash/unlock.h"
#include "flash_test_support.h"

namespace {

using flashtest::LogCapture;
using flashtest::OutputCapture;
using flashtest::ScratchDir;
using flashtest::SimulatedChip;

// ---- unlock -------------------------------------------------------------------

TEST(UnlockNorFlash, NandBoardDoesNothing) {
    auto dir = ScratchDir();
    ASSERT_EQ(SelectBoardProfile(), 0);
    ASSERT_EQ(ActiveProfile().Medium, MEDIUM_NAND);
    LogCapture log(dir);
    OutputCapture cap(dir);
    UnlockNorFlash();
    cap.Stop();
    EXPECT_EQ(cap.Out(), "");
    EXPECT_TRUE(log.Messages().empty());
}

struct UnlockCase {
    const char* name;
    bool infoFails;
    int unlockErrno;
    size_t unlocks;
    const char* message;
};
void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }

const UnlockCase kUnlock[] = {
    {"success", false, 0, 1, "unlock flash success!\n"},
    {"not_supported", false, EOPNOTSUPP, 1, "failed to unlock flash, error Operation not supported\n"},
    // Some drivers let the kernel's internal code through.
    {"kernel_not_supported", false, kKernelEnotsupp, 1,
     "failed to unlock flash, error Unknown error 524\n"},
    {"refused", false, EPERM, 1, "failed to unlock flash, error Operation not permitted\n"},
    {"no_info", true, 0, 0, "failed to get mtd info, error Inappropriate ioctl for device\n"},
};

class UnlockDevice : public testing::TestWithParam<UnlockCase> {};

TEST_P(UnlockDevice, ReportsTheOutcome) {
    const UnlockCase& c = GetParam();
    auto dir = ScratchDir();
    SimulatedChip chip;
    chip.size = 0x1000000;
    chip.infoFails = c.infoFails;
    chip.unlockErrno = c.unlockErrno;
    const std::string dev = (dir / "mtd0").string();
    flashtest::WriteFile(dev, "");
    LogCapture log(dir);
    OutputCapture cap(dir);
    UnlockFlashDevice(dev.c_str(), chip);
    cap.Stop();
    EXPECT_EQ(cap.Out(), c.message);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.message});
    ASSERT_EQ(chip.unlocks.size(), c.unlocks);
    if (c.unlocks != 0) {
        EXPECT_EQ(chip.unlocks[0].start, 0u);
        EXPECT_EQ(chip.unlocks[0].length, 0x1000000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Unlock, UnlockDevice, testing::ValuesIn(kUnlock),
                         flashtest::CaseName());

TEST(UnlockDeviceKernel, RegularFileHasNoMtdInfo) {
    auto dir = ScratchDir();
    const std::string dev = (dir / "mtd0").string();
    flashtest::WriteFile(dev, "");
    OutputCapture cap(dir);
    UnlockFlashDevice(dev.c_str(), KernelMtdCalls());
    cap.Stop();
    EXPECT_EQ(cap.Out(), "failed to get mtd info, error Inappropriate ioctl for device\n");
}

TEST(UnlockDeviceKernel, MissingDeviceCannotBeOpened) {
    auto dir = ScratchDir();
    const std::string dev = (dir / "mtd0").string();
    OutputCapture cap(dir);
    UnlockFlashDevice(dev.c_str(), KernelMtdCalls());
    cap.Stop();
    EXPECT_EQ(cap.Out(), "failed to open " + dev + ", error No such file or directory!\n");
}

// ---- confirmation on a pseudo-terminal --------------------------------------------

constexpr char kPrompt[] = "please confirm (y/n):";

struct PtyRun {
    int result = 99;
    std::string answer;
    std::string echo;  // what the program wrote after the prompt
    bool restored = false;  // canonical mode and echo back after the answer
};

// Reads the master side until the output ends with want (or, with want
// empty, until the other side is gone), for at most five seconds.
std::string ReadPty(int master, const std::string& want) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!want.empty() && out.size() >= want.size() &&
            out.compare(out.size() - want.size(), want.size(), want) == 0) {
            break;
        }
        pollfd p{.fd = master, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[1024];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs ConfirmUpdate in a child whose standard input and output are the
// terminal, types input once raw mode is on, and with hangUp closes the
// terminal after the echo instead of pressing Enter.
PtyRun ConfirmOnPty(const std::string& input, bool hangUp, const std::string& expectedEcho) {
    PtyRun run;
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(report[0]);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        int r = ConfirmUpdate();
        std::string msg = std::to_string(r) + "\n" + LastConfirmAnswer();
        ssize_t w = write(report[1], msg.data(), msg.size());
        _exit(w == static_cast<ssize_t>(msg.size()) ? 0 : 2);
    }
    close(slave);
    close(report[1]);

    // Typing before raw mode is on would be flushed away by TCSAFLUSH.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    termios t{};
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) {
            break;
        }
        usleep(1000);
    }
    EXPECT_EQ(t.c_lflag & ICANON, 0u) << "raw mode never applied";
    EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));

    std::string out;
    if (hangUp) {
        out = ReadPty(master, kPrompt + expectedEcho);
        close(master);
        master = -1;
    }
    std::string reported;
    char buf[1024];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) {
        reported.append(buf, static_cast<size_t>(n));
    }
    close(report[0]);
    if (master >= 0) {
        if (tcgetattr(master, &t) == 0) {
            run.restored = (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
        }
        out = ReadPty(master, "");
        close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    size_t nl = reported.find('\n');
    if (nl != std::string::npos) {
        run.result = std::stoi(reported.substr(0, nl));
        run.answer = reported.substr(nl + 1);
    }
    size_t at = out.find(kPrompt);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("please make sure the device will not be powered off or rebooted while "
                       "updating!"),
              std::string::npos);
    if (at != std::string::npos) {
        run.echo = out.substr(at + strlen(kPrompt));
    }
    return run;
}

struct AnswerCase {
    const char* name;
    std::string typed;
    bool hangUp;
    std::string answer;
    int result;
    std::string echo;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const AnswerCase kAnswers[] = {
    {"y", "y\r", false, "y", 0, "y"},
    {"yes", "yes\r", false, "yes", 0, "yes"},
    {"upper_case_refuses", "Y\r", false, "Y", -1, "Y"},
    {"no", "n\r", false, "n", -1, "n"},
    {"backspace_drops_last", "ye\bs\r", false, "ys", -1, "ye\b \bs"},
    {"up_arrow_leaves_no_trace", "y\x1b[A\r", false, "y", 0, "y"},
    {"backspace_on_empty_does_nothing", "\b\by\r", false, "y", 0, "y"},
    // Only a completed sequence clears the escape mark.
    {"escape_then_later_bracket", "\x1bx[Ay\r", false, "xy", -1, "xy"},
    {"completed_sequence_clears_escape", "y\x1b[A[B\r", false, "yB", -1, "yB"},
    {"bracket_never_kept", "a[b\r", false, "ab", -1, "ab"},
    {"arrow_letter_outside_sequence_kept", "B\r", false, "B", -1, "B"},
    {"control_bytes_ignored", "\x01y\x7f\t\r", false, "y", 0, "y"},
    {"capped_at_511", std::string(600, 'n') + "\r", false, std::string(511, 'n'), -1,
     std::string(511, 'n')},
    {"end_of_input_after_y", "y", true, "y", 0, "y"},
    {"end_of_input_after_ye", "ye", true, "ye", -1, "ye"},
};

class ConfirmPty : public testing::TestWithParam<AnswerCase> {};

TEST_P(ConfirmPty, JudgesTheTypedAnswer) {
    const AnswerCase& c = GetParam();
    PtyRun run = ConfirmOnPty(c.typed, c.hangUp, c.echo);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.echo, c.echo);
    if (!c.hangUp) {
        EXPECT_TRUE(run.restored);
    }
}

INSTANTIATE_TEST_SUITE_P(Confirm, ConfirmPty, testing::ValuesIn(kAnswers),
                         flashtest::CaseName());

TEST(ConfirmNoTerminal, ReadsTheAnswerAndLogsTheFailedModeChanges) {
    auto dir = ScratchDir();
    LogCapture log(dir);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "yes\r", 4), 4);
    close(in[1]);
    int savedIn = dup(STDIN_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    OutputCapture cap(dir);
    int r = ConfirmUpdate();
    cap.Stop();
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.Out(),
              "\r\nplease make sure the device will not be powered off or rebooted while "
              "updating!\r\nplease confirm (y/n):yes");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Set Attributes First Failed!\n",
                                                        "Set Attributes Second Failed!\n"}));
}

}  // namespace
