#include "entry/tools.h"

#include <cstring>
#include <new>

#include "cmdline/params.h"
#include "common/result.h"
#include "crypto/aes_decrypt.h"
#include "flash/layout.h"
#include "flash/tools.h"
#include "run/progress.h"

namespace {

constexpr ToolEntry kTools[] = {
    {.Name = "update", .Entry = UpdateCommand},
    {.Name = "flashcp", .Entry = FlashcpMain},
    {.Name = "flash_eraseall", .Entry = FlashEraseallMain},
    {.Name = "aes_decrypt", .Entry = AesDecryptMain},
    {.Name = "progress", .Entry = ProgressMain},
    {.Name = nullptr, .Entry = nullptr},
};

}  // namespace

const ToolEntry* ToolTable() { return kTools; }

namespace {

// The tool a link of that name starts: installed images carry the tools as
// links to the one executable, and a link runs its tool with the arguments as
// given. "update" is left out, so that a program named update still chooses a
// tool by its first argument. A link may also carry the prefix "update_"
// (update_progress), where the bare tool name would be too general for sbin.
const ToolEntry* ToolOfProgramName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    constexpr char kLinkPrefix[] = "update_";
    if (strncmp(base, kLinkPrefix, sizeof kLinkPrefix - 1) == 0) {
        base += sizeof kLinkPrefix - 1;
    }
    for (const ToolEntry* t = ToolTable(); t->Name != nullptr; ++t) {
        if (t->Entry != UpdateCommand && strcmp(base, t->Name) == 0) {
            return t;
        }
    }
    return nullptr;
}

int Dispatch(int argc, char** argv) {
    if (SelectBoardProfile() != 0) {
        return kFailed;
    }
    if (argc >= 1) {
        if (const ToolEntry* t = ToolOfProgramName(argv[0])) {
            return t->Entry(argc, argv);
        }
    }
    if (argc < 2) {
        PrintUsage();
        return kFailed;
    }
    if (argv[1][0] != '-') {
        for (const ToolEntry* t = ToolTable(); t->Name != nullptr; ++t) {
            if (strcmp(argv[1], t->Name) == 0) {
                return t->Entry(argc - 1, argv + 1);
            }
        }
    }
    return UpdateCommand(argc, argv);
}

}  // namespace

int ProgramEntry(int argc, char** argv) {
    try {
        return Dispatch(argc, argv);
    } catch (const std::bad_alloc&) {
        // Out of memory ends a tool with -2, the code of a failed allocation.
        // The update command takes its own failure path first (reporting,
        // and the reboot); this is for the other tools and the steps before
        // a tool is chosen.
        return kNoMemory;
    }
}
