#include "entry/tools.h"

#include <cstring>

#include "acquire/download_stat.h"
#include "cmdline/params.h"
#include "common/run_status.h"
#include "crypto/aes_decrypt.h"
#include "flash/layout.h"
#include "flash/tools.h"

namespace {

constexpr ToolEntry kTools[] = {
    {.Name = "update", .Entry = UpdateCommand},
    {.Name = "flashcp", .Entry = FlashcpMain},
    {.Name = "flash_eraseall", .Entry = FlashEraseallMain},
    {.Name = "aes_decrypt", .Entry = AesDecryptMain},
    {.Name = nullptr, .Entry = nullptr},
};

}  // namespace

const ToolEntry* ToolTable() { return kTools; }

int ProgramEntry(int argc, char** argv) {
    ResetRunStatus();
    ResetDownloadState();
    if (SelectBoardProfile() != 0) {
        return -1;
    }
    if (argc < 2) {
        PrintUsage();
        return -1;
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
