#include "flash/writer.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/log.h"
#include "common/result.h"
#include "common/runner.h"
#include "common/system.h"
#include "common/text.h"
#include "flash/readback.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// The shell expands the wildcard.
constexpr char kEmptyRuntime[] = "rm -rf /var/runtime/*";
constexpr char kMdcPartName[] = "mdc.bin";
constexpr int32_t kMdcSelector = 3;
// The volume the UBI writer updates.
constexpr char kUbiVolume[] = "/dev/ubi0_0";

// Where an eMMC image goes and with which tool.
enum class EmmcRule {
    // dd for the program, activex, kernel and boot-loader partitions, the
    // device's mmcwrite for the small ones.
    DdOrMmcwrite,
    // dd always; the mdc.bin partition is found by name through the misc
    // driver, as its node differs between boards.
    DdResolvingMdc,
};

// What tells the two writers apart.
struct WriterKind {
    // The busybox that carries flashcp and flash_eraseall.
    const char* Busybox;
    // The device of NOR writes; nullptr: the target itself.
    const char* NorDevice;
    EmmcRule Emmc;
    // Heads the eMMC command's log line.
    const char* EmmcLabel;
    // Gathers the facts of the running system, which choose the NAND writer
    // (and name it on the console) and may empty the configuration
    // partition instead of erasing it.
    bool ProbesSystem;
    // What the NAND, UBI and eMMC tools wrote is read back and compared with
    // the image (flashcp compares on its own).
    bool ReadsBack;
};

// The system's busybox for the direct load mode; the updater's relocated
// copy for package installs, whose NOR images go to the whole chip at the
// package's own flash offset. The erase tool is always named with its
// directory: the argv runner does no path search.
constexpr WriterKind kImageWriter = {
    .Busybox = "/bin/busybox",
    .NorDevice = nullptr,
    .Emmc = EmmcRule::DdOrMmcwrite,
    .EmmcLabel = "update CMD is ",
    .ProbesSystem = false,
    .ReadsBack = false,
};
constexpr WriterKind kComponentWriter = {
    .Busybox = "/tmp/busybox",
    .NorDevice = "/dev/mtd0",
    .Emmc = EmmcRule::DdResolvingMdc,
    .EmmcLabel = "update CMD :",
    .ProbesSystem = true,
    .ReadsBack = true,
};

bool IsSlot(const char* target, int slot) {
    return SlotDeviceIs(ActiveProfile().Slots[slot], target);
}

bool IsProgramLike(const char* target) {
    return IsSlot(target, kSlotProgram) || IsSlot(target, kSlotActivex);
}

// How a NAND partition is written.
enum class NandWrite { Page, ProgramForm, BootLoader, UbiVolume };

struct NandChoice {
    // The configuration partition is emptied through the file system.
    bool emptyConfig = false;
    NandWrite write = NandWrite::Page;
    // Names the choice on the console before the write (nullptr: nothing).
    const char* console = nullptr;
};

// Without probes: the "-o" form for program-like partitions. With them: a
// runtime directory on UBI, or on a root file system that is none of the
// flash ones, is emptied rather than erased; a yaffs2 root takes the "-o"
// form for program-like partitions; a root of none of the four known file
// systems takes the boot loader and UBI writers.
NandChoice ChooseNandWrite(const WriterKind& kind, const char* target) {
    NandChoice c;
    if (!kind.ProbesSystem) {
        c.write = IsProgramLike(target) ? NandWrite::ProgramForm : NandWrite::Page;
        return c;
    }
    System& sys = CurrentSystem();
    const bool yaffs2 = sys.CmdlineHas("yaffs2");
    const bool jffs2 = sys.CmdlineHas("jffs2");
    const bool squashfs = sys.CmdlineHas("squashfs");
    const bool ubiRuntime = sys.RuntimeOnUbi();
    const bool ext4 = sys.CmdlineHas("ext4");

    const bool flashRoot = yaffs2 || jffs2 || squashfs;
    c.emptyConfig = IsSlot(target, kSlotConfig) && (ubiRuntime || !flashRoot);
    const bool bootFlag = !flashRoot && !ext4 &&
                          (IsSlot(target, kSlotUboot) || IsSlot(target, kSlotTvconfig));
    if (bootFlag) {
        c.write = IsSlot(target, kSlotUboot) ? NandWrite::BootLoader : NandWrite::UbiVolume;
        c.console = "MTD_BOOTLOAD";
    } else if (yaffs2 && IsProgramLike(target)) {
        c.write = NandWrite::ProgramForm;
        c.console = "MTD_PROGRAM";
    }
    return c;
}

// RunArgvCommand splits its line on blanks and tabs without quoting, so a
// value holding one (or an empty value) would change which words the program
// gets. Such a value is refused before anything runs.
[[nodiscard]] bool ArgvValuesSafe(std::initializer_list<const char*> values) {
    for (const char* v : values) {
        if (*v == '\0' || strpbrk(v, " \t") != nullptr) {
            UPDATE_LogPrint("Invalid argument: \"%s\" is empty or holds a blank or tab, not run\n",
                            v);
            return false;
        }
    }
    return true;
}

enum class FlashKind { Nor, Nand };

// Runs a flash write up to kWriteAttempts times, one second apart.
// Returns 0, or -1 after the last failed attempt.
[[nodiscard]] int RunWriteWithRetries(const char* command, FlashKind kind) {
    System& sys = CurrentSystem();
    for (int k = 0; k < kWriteAttempts; ++k) {
        int r = sys.RunArgv(command);
        if (r == 0) {
            return 0;
        }
        if (kind == FlashKind::Nor) {
            UPDATE_LogPrint("NOR flash write failed[%d] error [%d]\n", k, r);
        } else {
            UPDATE_LogPrint("NAND flash write failed[%d].\n", k);
        }
        if (k == kWriteAttempts - 1) {
            if (kind == FlashKind::Nor) {
                UPDATE_LogPrint("NOR flash write final failed.\n");
            } else {
                UPDATE_LogPrint("NAND flash write final failed.\n");
            }
            return kFailed;
        }
        sys.Sleep(1);
    }
    return kFailed;
}

// Reads the image back from where a tool put it; 0 when there is nothing
// to compare.
[[nodiscard]] int ReadBack(const WriterKind& kind, const FlashWriteRequest& r,
                           const char* device, WrittenLayout layout) {
    if (!kind.ReadsBack || !CurrentSystem().CommandsTakeEffect()) {
        return 0;
    }
    return ReadBackWrite({.Device = device, .Source = r.Source, .SrcOffset = r.SrcOffset,
                          .Length = r.Length, .Layout = layout});
}

int WriteOver() {
    UPDATE_LogPrint("Write flash over.\n");
    return 0;
}

unsigned long WholeMiB(int32_t partSize) {
    return partSize > 0 ? static_cast<unsigned long>(partSize / 1048576) : 0UL;
}

[[nodiscard]] int WriteNor(const WriterKind& kind, const FlashWriteRequest& r) {
    CommandBuf cmd;
    if (IsSlot(r.Target, kSlotConfig)) {
        if (!ArgvValuesSafe({r.Target}) ||
            FormatCommand(cmd, sizeof cmd, "%s flash_eraseall %s", kind.Busybox, r.Target) != 0) {
            return kFailed;
        }
    } else {
        const char* device = kind.NorDevice != nullptr ? kind.NorDevice : r.Target;
        // FlashOffset is where the partition starts on the whole chip. On
        // the partition's own node the partition starts at 0: the chip
        // offset there lies past the partition's end.
        const uint32_t offset = kind.NorDevice != nullptr ? r.FlashOffset : 0;
        if (!ArgvValuesSafe({r.Source, device}) ||
            FormatCommand(cmd, sizeof cmd, "%s flashcp -g %lu -l %lu -o %lu %s %s", kind.Busybox,
                          static_cast<unsigned long>(r.SrcOffset),
                          static_cast<unsigned long>(r.Length),
                          static_cast<unsigned long>(offset), r.Source, device) != 0) {
            return kFailed;
        }
    }
    UPDATE_LogPrint("%s\n", cmd);
    if (RunWriteWithRetries(cmd, FlashKind::Nor) != 0) {
        return kFailed;
    }
    return WriteOver();
}

// The device the mdc.bin partition has on this board, into query; target
// itself when the driver does not say.
const char* ResolveMdc(const char* target, MiscPartQuery& query) {
    query.Selector = kMdcSelector;
    snprintf(query.Name, sizeof query.Name, "%s", kMdcPartName);
    int q = CurrentSystem().QueryMiscPart(&query);
    if (q != 0) {
        UPDATE_LogOnly("get %s part info failed ! iRet = %d\n", kMdcPartName, q);
        return target;
    }
    query.DevicePath[sizeof query.DevicePath - 1] = '\0';
    UPDATE_LogPrint("update part info! begin write to %s\n", query.DevicePath);
    return query.DevicePath;
}

[[nodiscard]] int WriteEmmc(const WriterKind& kind, const FlashWriteRequest& r) {
    CommandBuf cmd;
    int f;
    MiscPartQuery query{};
    const char* dest = nullptr;
    const bool ddTarget = IsProgramLike(r.Target) || IsSlot(r.Target, kSlotKernel) ||
                          IsSlot(r.Target, kSlotUboot);
    if (IsSlot(r.Target, kSlotConfig)) {
        f = FormatCommand(cmd, sizeof cmd, "%s", kEmptyRuntime);
    } else if (kind.Emmc == EmmcRule::DdOrMmcwrite && !ddTarget) {
        f = FormatCommand(cmd, sizeof cmd, "/var/cmdtmp/mmcwrite %s 0x%x 0x%x 0x%x 0x%x",
                          ShellQuote(r.Source).c_str(), r.SrcOffset, r.Length, r.FlashOffset,
                          static_cast<uint32_t>(r.PartSize));
    } else {
        dest = r.Target;
        if (kind.Emmc == EmmcRule::DdResolvingMdc && !IsProgramLike(r.Target) &&
            IsSlot(r.Target, kSlotMdc)) {
            dest = ResolveMdc(r.Target, query);
        }
        // dd runs through the shell for its iflag option of busybox; both
        // paths are quoted for it.
        f = FormatCommand(cmd, sizeof cmd,
                          "dd if=%s of=%s  bs=1M count=%lu skip=%lu iflag=skip_bytes ",
                          ShellQuote(r.Source).c_str(), ShellQuote(dest).c_str(),
                          WholeMiB(r.PartSize), static_cast<unsigned long>(r.SrcOffset));
    }
    if (f != 0) {
        return kFailed;
    }
    // A failed write is not retried: the block device reports it at once.
    System& sys = CurrentSystem();
    UPDATE_LogPrint("%s%s\n", kind.EmmcLabel, cmd);
    if (sys.RunShell(cmd) != 0) {
        UPDATE_LogPrint("update %s failed!\n", r.Target);
        return kFailed;
    }
    // Flush the write out and drop the now stale page cache; failures here
    // never fail the write.
    (void)sys.RunShell("sync");
    (void)sys.RunShell("sync");
    (void)sys.RunShell("echo 1 > /proc/sys/vm/drop_caches");
    // dd put the image at the start of dest (mmcwrite, which writes the
    // whole chip, leaves no dest); with the cache dropped the bytes come
    // from the device.
    if (dest != nullptr && ReadBack(kind, r, dest, WrittenLayout::Contiguous) != 0) {
        return kFailed;
    }
    return WriteOver();
}

// The write command of a NAND partition.
[[nodiscard]] int FormatNandWrite(CommandBuf& write, NandWrite how, const FlashWriteRequest& r) {
    const unsigned long skip = r.SrcOffset;
    const unsigned long length = r.Length;
    switch (how) {
        case NandWrite::BootLoader:
            return FormatCommand(write, sizeof write,
                                 "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s", skip, length,
                                 r.Source);
        case NandWrite::UbiVolume:
            return FormatCommand(write, sizeof write,
                                 "/usr/sbin/ubiupdatevol %s --skip %lu -s %lu %s", kUbiVolume, skip,
                                 length, r.Source);
        case NandWrite::ProgramForm:
        case NandWrite::Page:
            break;
    }
    const char* mode = how == NandWrite::ProgramForm ? "-o" : "-p";
    return FormatCommand(write, sizeof write, "/usr/sbin/nandwrite %s %s -g %lu -l %lu -m %s",
                         mode, r.Target, skip, length, r.Source);
}

[[nodiscard]] int WriteNand(const WriterKind& kind, const FlashWriteRequest& r,
                            const NandChoice& choice) {
    System& sys = CurrentSystem();
    if (choice.emptyConfig) {
        (void)sys.RunShell(kEmptyRuntime);
        UPDATE_LogPrint("rm -rf /var/runtime/*.\n");
        return 0;
    }
    const bool config = IsSlot(r.Target, kSlotConfig);
    // Both lines are formed before the erase, so that a refused write never
    // leaves an erased partition behind.
    CommandBuf erase;
    CommandBuf write;
    if (!ArgvValuesSafe({r.Target}) ||
        FormatCommand(erase, sizeof erase, "%s flash_eraseall %s", kind.Busybox, r.Target) != 0) {
        return kFailed;
    }
    if (!config &&
        (!ArgvValuesSafe({r.Source}) || FormatNandWrite(write, choice.write, r) != 0)) {
        return kFailed;
    }
    // Every limit of the argv runner too: a word it would refuse after the
    // erase (a long package path) must stop the write before it.
    for (const char* line : {static_cast<const char*>(erase), static_cast<const char*>(write)}) {
        if ((line == write && config) || ArgvCommandFits(line)) {
            continue;
        }
        UPDATE_LogPrint("Invalid argument: %s exceeds the command limits, not run\n", line);
        return kFailed;
    }
    UPDATE_LogPrint("%s\n", erase);
    if (int e = sys.RunArgv(erase); e != 0) {
        UPDATE_LogOnly("Erase flash failed, err=%d\n", e);
        UPDATE_LogPrint("Erase flash failed.\n");
        return e;
    }
    // The configuration partition stays erased.
    if (config) {
        return WriteOver();
    }
    if (choice.console != nullptr) {
        UPDATE_Print("%s\n", choice.console);
    }
    UPDATE_LogPrint("%s\n", write);
    if (RunWriteWithRetries(write, FlashKind::Nand) != 0) {
        return kFailed;
    }
    // The volume reads back as one run of bytes; the NAND writers put the
    // image into the partition's good blocks from its start.
    const bool volume = choice.write == NandWrite::UbiVolume;
    if (ReadBack(kind, r, volume ? kUbiVolume : r.Target,
                 volume ? WrittenLayout::Contiguous : WrittenLayout::GoodBlocks) != 0) {
        return kFailed;
    }
    return WriteOver();
}

[[nodiscard]] int Write(const WriterKind& kind, const FlashWriteRequest& r) {
    if (r.Target == nullptr || r.Source == nullptr) {
        UPDATE_LogPrint("Invalid argument: no %s to write\n",
                        r.Target == nullptr ? "device" : "image");
        return kFailed;
    }
    // The facts of the running system are gathered on every medium.
    const NandChoice nand = ChooseNandWrite(kind, r.Target);
    UPDATE_LogPrint("Begin write flash, mtd:%s\n", r.Target);
    switch (r.Medium) {
        case MEDIUM_NOR:
            return WriteNor(kind, r);
        case MEDIUM_EMMC:
            return WriteEmmc(kind, r);
        case MEDIUM_NAND:
            break;
    }
    // Any other medium value is written like NAND.
    return WriteNand(kind, r, nand);
}

}  // namespace

int WriteFlashImage(const FlashWriteRequest& request) { return Write(kImageWriter, request); }

int WriteComponent(const FlashWriteRequest& request) { return Write(kComponentWriter, request); }
