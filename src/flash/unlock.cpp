#include "flash/unlock.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/result.h"
#include "flash/layout.h"
#include "flash/mtd.h"
#include "common/system.h"
#include "common/terminal_mode.h"
#include "common/unique_fd.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr char kWholeChip[] = "/dev/mtd0";

constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;

void Echo(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

void UnlockFlashDevice(const char* path) {
    System& calls = CurrentSystem();
    UniqueFd dev(open(path, O_RDWR | O_CLOEXEC));
    if (!dev.ok()) {
        UPDATE_LogPrint("failed to open %s, error %s!\n", path, strerror(errno));
        return;
    }
    mtd_info_user info{};
    if (calls.Ioctl(dev.get(), MEMGETINFO, &info) < 0) {
        UPDATE_LogPrint("failed to get mtd info, error %s\n", strerror(errno));
        return;
    }
    erase_info_user range{.start = 0, .length = info.size};
    // Chips without lock support answer EOPNOTSUPP (or the kernel's own 524):
    // reported like any refusal; the run goes on either way.
    if (calls.Ioctl(dev.get(), MEMUNLOCK, &range) < 0) {
        UPDATE_LogPrint("failed to unlock flash, error %s\n", strerror(errno));
        return;
    }
    UPDATE_LogPrint("unlock flash success!\n");
}

void UnlockNorFlash() {
    if (ActiveProfile().Medium != MEDIUM_NOR) {
        return;
    }
    UnlockFlashDevice(kWholeChip);
}

int ReadAnswerLine(AnswerText& answer) {
    size_t len = 0;
    bool escapeSeen = false;
    bool sequenceStarted = false;
    for (;;) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input (or a hung-up terminal) ends the answer: waiting for a
        // carriage return that cannot come would block the run forever.
        if (n <= 0 || c == kCarriageReturn) {
            break;
        }
        if (c == kBackspace) {
            if (len > 0) {
                Echo("\b \b");
                --len;
            }
            continue;
        }
        if (c == kEscape) {
            escapeSeen = true;
            continue;
        }
        if (c == '[') {
            if (escapeSeen) {
                sequenceStarted = true;
            }
            continue;
        }
        if (c >= 'A' && c <= 'D' && sequenceStarted) {
            // The end of an arrow key's sequence: swallowed.
            escapeSeen = false;
            sequenceStarted = false;
            continue;
        }
        if (c < 32 || c > 126 || len >= kAnswerBufSize - 1) {
            continue;
        }
        answer[len++] = static_cast<char>(c);
        char echo[2] = {static_cast<char>(c), '\0'};
        Echo(echo);
    }
    answer[len] = '\0';
    return 0;
}

int ConfirmUpdate(AnswerText& answer) {
    // The operator's terminal gets its mode back however the answer ends.
    const TerminalMode mode(STDIN_FILENO);
    struct termios working = mode.original();
    working.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    UPDATE_Print("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    UPDATE_Print("\r\nplease confirm (y/n):");

    if (mode.Apply(working, TCSAFLUSH) != 0) {
        UPDATE_LogOnly("Set Attributes First Failed!\n");
    }
    cfmakeraw(&working);
    if (mode.Apply(working, TCSAFLUSH) != 0) {
        UPDATE_LogOnly("Set Attributes Second Failed!\n");
    }
    (void)ReadAnswerLine(answer);

    return strcmp(answer, "yes") == 0 || strcmp(answer, "y") == 0 ? kOk : kFailed;
}
