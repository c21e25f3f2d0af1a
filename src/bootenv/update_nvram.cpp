#include "bootenv/update_nvram.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>  // after sys/ioctl.h, whose macros it uses
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_status.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "flash/layout.h"
#include "package/validity.h"
#include "package/ver_cmp.h"
#include "package/version.h"

static constexpr const char* kLogModule = kModUpdateNvram;

namespace {

// Installed software whose environment may still carry the old block size.
constexpr const char* kAffectedInner[] = {"KQLTV700R013B03", "MQLTV700R011B11"};
constexpr size_t kInnerCompareChars = 15;
// Boards whose boot loader keeps its environment elsewhere.
constexpr const char* kExemptBoards[] = {"QLT-K400-T16@32-B", "QLT-K400-T16@64-B"};

bool PackageNeedsOldSize(const char* pub) {
    return ComparePubMainP(pub, "22", "15") < 0;
}

void StoreLe32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t LoadLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// One of the two partitions as the rewrite sees it.
struct Block {
    const char* tag;  // message prefix: "Env" or "BakEnv"
    UniqueFd fd;
    HeapBuffer<uint8_t> data;
    uint32_t crc = 0;
};

// Seeks to 0; returns 0 or the seek's result after reporting it.
int SeekStart(int fd) {
    const off_t at = lseek(fd, 0, SEEK_SET);
    if (at != 0) {
        UPDATE_LogPrint("Failed to opt file postion\n");
        return static_cast<int>(at);
    }
    return 0;
}

// Reads the whole block: a short read would leave zeros that the new CRC
// would then declare valid.
int ReadBlock(Block& b, uint32_t size) {
    if (!b.fd.ok()) {
        UPDATE_LogPrint("%s Failed to read flash\n", b.tag);
        return kFailed;
    }
    if (int r = SeekStart(b.fd.get()); r != 0) {
        return r;
    }
    if (read(b.fd.get(), b.data.get(), size) != static_cast<ssize_t>(size)) {
        UPDATE_LogPrint("%s Failed to read flash\n", b.tag);
        return kFailed;
    }
    return 0;
}

// Erases, writes and reads back one block. The read-back (into the same
// buffer, whose data is no longer needed) must hold the CRC just written and
// data that matches it before the caller goes on to the other partition.
int RewriteBlock(Block& b, uint32_t size, erase_info_user* erase) {
    erase->start = 0;
    erase->length = size;
    if (int r = SeekStart(b.fd.get()); r != 0) {
        return r;
    }
    const int er = CurrentSystem().Ioctl(b.fd.get(), MEMERASE, erase);
    if (er != 0) {
        UPDATE_LogPrint("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", b.tag,
                        erase->start, erase->length, er);
        return er;
    }
    if (int r = SeekStart(b.fd.get()); r != 0) {
        return r;
    }
    const ssize_t w = write(b.fd.get(), b.data.get(), size);
    if (w != static_cast<ssize_t>(size)) {
        UPDATE_LogPrint("Failed to wirte bakenv");
        return kFailed;
    }
    if (int r = SeekStart(b.fd.get()); r != 0) {
        return r;
    }
    if (read(b.fd.get(), b.data.get(), size) != static_cast<ssize_t>(size) ||
        LoadLe32(b.data.get()) != b.crc || EnvBlockCrc(b.data.get(), size) != b.crc) {
        UPDATE_LogPrint("%s Failed to verify flash\n", b.tag);
        return kFailed;
    }
    return 0;
}

}  // namespace

uint32_t EnvBlockSize(const char* pubVersion) {
    return PackageNeedsOldSize(pubVersion) ? kEnvSizeOld : kEnvSizeNew;
}

uint32_t EnvBlockCrc(const uint8_t* block, uint32_t size) {
    return static_cast<uint32_t>(crc32(0L, block + kEnvCrcBytes, static_cast<uInt>(size - kEnvCrcBytes)));
}

int EnvUpdateNeeded(const EnvFacts& facts) {
    bool affected = false;
    for (const char* inner : kAffectedInner) {
        affected = affected || strncmp(facts.InstalledInner, inner, kInnerCompareChars) == 0;
    }
    if (!affected) {
        return 0;
    }
    for (const char* board : kExemptBoards) {
        if (strcmp(facts.BoardType, board) == 0) {
            return 0;
        }
    }
    if (PackageNeedsOldSize(facts.PubVersion)) {
        UPDATE_LogPrint("Image need to update env\n");
        return 1;
    }
    // A boot loader from revision 58 on already uses the new size.
    if (CompareVersionChars(facts.UbootRevision, 2, "58") >= 0) {
        return 0;
    }
    UPDATE_LogPrint("Local need to update env\n");
    return 1;
}

int NeedEnvUpdate(const RunValues& run) {
    VersionText uboot;
    (void)UPDATE_GetUbootVersion(&uboot);
    char board[kBoardTypeSize] = {};
    (void)CurrentSystem().ReadBoardType(board);
    return EnvUpdateNeeded({.InstalledInner = run.LocalInnerVersion.c_str(),
                            .PubVersion = run.PubVersion.c_str(),
                            .UbootRevision = uboot.c_str(),
                            .BoardType = board});
}

int RewriteEnvBlocks(uint32_t size) {
    // The buffers hold the larger block.
    if (size <= kEnvCrcBytes || size > kEnvBufferSize) {
        return kFailed;
    }
    Block env{.tag = "Env", .fd = {}, .data = HeapBuffer<uint8_t>::Zeroed(kEnvBufferSize)};
    if (!env.data) {
        UPDATE_LogPrint("malloc environment failed.\n");
        return kFailed;
    }
    Block bak{.tag = "BakEnv", .fd = {}, .data = HeapBuffer<uint8_t>::Zeroed(kEnvBufferSize)};
    if (!bak.data) {
        UPDATE_LogPrint("malloc environment_bak failed.\n");
        return kFailed;
    }
    HeapBuffer<erase_info_user> erase = HeapBuffer<erase_info_user>::Zeroed(1);
    if (!erase) {
        UPDATE_LogPrint("malloc FLASH_ERASE_INFO_S failed.\n");
        return kFailed;
    }

    // Synchronous writes: the block is on flash when the write returns.
    constexpr int kFlags = O_RDWR | O_SYNC | O_CLOEXEC;
    env.fd.Reset(open(CurrentSystem().Path(kEnvDevice).c_str(), kFlags));
    if (!env.fd.ok()) {
        UPDATE_LogPrint("Failed to open %s\n", kEnvDevice);
        return kFailed;
    }
    // A backup that cannot be opened is reported by its read below.
    bak.fd.Reset(open(CurrentSystem().Path(kBakEnvDevice).c_str(), kFlags));

    // Both blocks are in memory before anything is erased.
    for (Block* b : {&env, &bak}) {
        if (int r = ReadBlock(*b, size); r != 0) {
            return r;
        }
        b->crc = EnvBlockCrc(b->data.get(), size);
        StoreLe32(b->data.get(), b->crc);
    }
    // One partition at a time: while one is rewritten, the other still
    // holds a valid block.
    for (Block* b : {&env, &bak}) {
        if (int r = RewriteBlock(*b, size, erase.get()); r != 0) {
            return r;
        }
    }
    return 0;
}

int UpdateEnvCrc(const RunValues& run) {
    return RewriteEnvBlocks(EnvBlockSize(run.PubVersion.c_str()));
}
