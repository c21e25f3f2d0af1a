// The NOR unlock at the end of a run and the operator's confirmation, the
// latter typed into a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "flash/layout.h"
#include "flash/unlock.h"
#include "flash_test_support.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

using testkit::LogCapture;
using testkit::OutputCapture;
using flashtest::ScratchDir;
using flashtest::SimulatedChip;

// ---- unlock -------------------------------------------------------------------

TEST(UnlockNorFlash, NandBoardDoesNothing) {
    auto dir = ScratchDir();
    ASSERT_EQ(SelectBoardProfile(), 0);
    ASSERT_EQ(ActiveProfile().Medium, MEDIUM_NAND);
    LogCapture log(dir / "update.log");
    OutputCapture cap;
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
    testkit::WriteFile(dev, "");
    LogCapture log(dir / "update.log");
    OutputCapture cap;
    UnlockFlashDevice(dev.c_str());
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
                         testkit::CaseName());

TEST(UnlockDeviceKernel, RegularFileHasNoMtdInfo) {
    auto dir = ScratchDir();
    const std::string dev = (dir / "mtd0").string();
    testkit::WriteFile(dev, "");
    // The error text is whatever the system answers a regular file.
    int fd = open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    ASSERT_LT(ioctl(fd, MEMGETINFO, &info), 0);
    const std::string why = strerror(errno);
    close(fd);
    OutputCapture cap;
    UnlockFlashDevice(dev.c_str());
    cap.Stop();
    EXPECT_EQ(cap.Out(), "failed to get mtd info, error " + why + "\n");
}

TEST(UnlockDeviceKernel, MissingDeviceCannotBeOpened) {
    auto dir = ScratchDir();
    const std::string dev = (dir / "mtd0").string();
    OutputCapture cap;
    UnlockFlashDevice(dev.c_str());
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

// Reads the master side until the output ends with want, for at most five
// seconds, then takes what still arrives within a moment: output after the
// expected echo must show up too.
std::string ReadPty(int master, const std::string& want) {
    std::string out;
    auto endsWithWant = [&] {
        return out.size() >= want.size() &&
               out.compare(out.size() - want.size(), want.size(), want) == 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool matched = false;
    for (;;) {
        int wait = 50;
        if (!matched && endsWithWant()) {
            matched = true;
        }
        if (matched) {
            wait = 20;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        pollfd p{.fd = master, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, wait) <= 0) {
            if (matched) {
                break;
            }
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

// Runs ConfirmUpdate on a thread whose standard input and output are the
// terminal's other side, types input once raw mode is on, and with hangUp
// closes the terminal after the echo instead of pressing Enter. In-process,
// so that it runs under user-mode emulation of the device too.
PtyRun ConfirmOnPty(const std::string& input, bool hangUp, const std::string& expectedEcho) {
    PtyRun run;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return run;
    }
    testkit::FdRedirect inFromPty(STDIN_FILENO, slave);
    testkit::FdRedirect outToPty(STDOUT_FILENO, slave);
    close(slave);

    std::atomic<bool> done{false};
    std::string answer;
    int result = 99;
    std::thread prompt([&] {
        AnswerText typed = {};
        result = ConfirmUpdate(typed);
        answer = typed;
        done = true;
    });

    // Typing before raw mode is on would be flushed away by TCSAFLUSH.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    termios t{};
    bool raw = false;
    while (!raw && std::chrono::steady_clock::now() < deadline) {
        raw = tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0;
        if (!raw) {
            usleep(1000);
        }
    }
    ssize_t written = raw ? write(master, input.data(), input.size()) : -1;
    std::string out = ReadPty(master, kPrompt + expectedEcho);
    if (!hangUp) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        if (done && tcgetattr(master, &t) == 0) {
            run.restored = (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
        }
    }
    // Hanging up ends the answer (and frees a prompt that never returned).
    close(master);
    prompt.join();

    outToPty.Restore();
    inFromPty.Restore();

    EXPECT_TRUE(raw) << "raw mode never applied";
    EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
    run.result = result;
    run.answer = answer;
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
                         testkit::CaseName());

TEST(ConfirmNoTerminal, ReadsTheAnswerAndLogsTheFailedModeChanges) {
    auto dir = ScratchDir();
    LogCapture log(dir / "update.log");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "yes\r", 4), 4);
    close(in[1]);
    testkit::FdRedirect fromPipe(STDIN_FILENO, in[0]);
    close(in[0]);
    OutputCapture cap;
    AnswerText answer = {};
    int r = ConfirmUpdate(answer);
    cap.Stop();
    fromPipe.Restore();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.Out(),
              "\r\nplease make sure the device will not be powered off or rebooted while "
              "updating!\r\nplease confirm (y/n):yes");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Set Attributes First Failed!\n",
                                                        "Set Attributes Second Failed!\n"}));
}

// Standard input was no terminal when the prompt read its mode, and is one
// by the time the answer arrives: the terminal keeps its own mode instead of
// being "restored" to an all-zero one.
TEST(ConfirmNoTerminal, TerminalThatAppearsLaterKeepsItsMode) {
    auto dir = ScratchDir();
    LogCapture log(dir / "update.log");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    testkit::FdRedirect fromPipe(STDIN_FILENO, in[0]);
    close(in[0]);
    OutputCapture cap;

    int result = 99;
    // Filled beforehand: the answer read must replace it.
    AnswerText answer = "stale";
    std::thread prompt([&] { result = ConfirmUpdate(answer); });
    // The mode changes are over once the second failure is logged.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.Has("Set Attributes Second Failed!\n") &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    EXPECT_TRUE(log.Has("Set Attributes Second Failed!\n"));
    dup2(slave, STDIN_FILENO);
    // The answer ends empty whichever descriptor its read got: the pipe at
    // its end, or the terminal at an end-of-file character.
    close(in[1]);
    EXPECT_EQ(write(master, "\x04", 1), 1);
    prompt.join();
    cap.Stop();

    termios after{};
    EXPECT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    fromPipe.Restore();
    close(slave);
    close(master);
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

}  // namespace
