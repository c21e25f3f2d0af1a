#include "flash/writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/log.h"
#include "common/runner.h"
#include "common/text.h"

static constexpr const char* kLogModule = kModUpdate;

int WriterSystem::RunShell(const char* command) { return RunShellCommand(command); }
int WriterSystem::RunArgv(const char* command) { return RunArgvCommand(command); }
int WriterSystem::ProbeCmdline(const char* word) { return ::ProbeCmdline(word); }
int WriterSystem::IsUbiRuntimeMounted() { return ::IsUbiRuntimeMounted(); }
int WriterSystem::QueryMiscPart(MiscPartQuery* q) { return ::QueryMiscPart(q); }
void WriterSystem::Sleep(unsigned seconds) { sleep(seconds); }

WriterSystem& DeviceWriterSystem() {
    static WriterSystem system;
    return system;
}

namespace {

// The system's busybox for the direct load mode; the updater's relocated
// copy (which carries flashcp and flash_eraseall) for package installs.
constexpr char kSystemBusybox[] = "/bin/busybox";
constexpr char kRelocatedBusybox[] = "/tmp/busybox";
constexpr char kWholeChip[] = "/dev/mtd0";
// The shell expands the wildcard.
constexpr char kEmptyRuntime[] = "rm -rf /var/runtime/*";
constexpr char kMdcPartName[] = "mdc.bin";
constexpr int32_t kMdcSelector = 3;

bool IsSlot(const char* target, int slot) {
    return SlotDeviceIs(ActiveProfile().Slots[slot], target);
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
[[nodiscard]] int RunWriteWithRetries(WriterSystem& sys, const char* command, FlashKind kind) {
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
            return -1;
        }
        sys.Sleep(1);
    }
    return -1;
}

// Runs the NAND erase once. Returns 0 or the runner's non-zero result.
[[nodiscard]] int RunNandErase(WriterSystem& sys, const char* command) {
    UPDATE_LogPrint("%s\n", command);
    int r = sys.RunArgv(command);
    if (r != 0) {
        UPDATE_LogOnly("Erase flash failed, err=%d\n", r);
        UPDATE_LogPrint("Erase flash failed.\n");
    }
    return r;
}

int WriteOver() {
    UPDATE_LogPrint("Write flash over.\n");
    return 0;
}

// After an eMMC write: flush it out and drop the now stale page cache.
// Failures here never fail the write.
void SyncAndDropCaches(WriterSystem& sys) {
    (void)sys.RunShell("sync");
    (void)sys.RunShell("sync");
    (void)sys.RunShell("echo 1 > /proc/sys/vm/drop_caches");
}

// Runs an eMMC write command; label heads its log line as each writer words
// it. A failed write is not retried: the block device reports it at once.
[[nodiscard]] int RunEmmcWrite(WriterSystem& sys, const char* target, const char* cmd,
                               const char* label) {
    UPDATE_LogPrint("%s%s\n", label, cmd);
    if (sys.RunShell(cmd) != 0) {
        UPDATE_LogPrint("update %s failed!\n", target);
        return -1;
    }
    SyncAndDropCaches(sys);
    return WriteOver();
}

unsigned long WholeMiB(int32_t partSize) {
    return partSize > 0 ? static_cast<unsigned long>(partSize / 1048576) : 0UL;
}

// dd runs through the shell for its iflag option of busybox; both paths are
// quoted for it.
[[nodiscard]] int FormatDd(CommandBuf& cmd, const char* source, const char* dest,
                           int32_t partSize, uint32_t srcOffset) {
    return FormatCommand(cmd, sizeof cmd, "dd if=%s of=%s  bs=1M count=%lu skip=%lu iflag=skip_bytes ",
                         ShellQuote(source).c_str(), ShellQuote(dest).c_str(), WholeMiB(partSize),
                         static_cast<unsigned long>(srcOffset));
}

[[nodiscard]] int FormatFlashcp(CommandBuf& cmd, const char* busybox, uint32_t srcOffset,
                                uint32_t length, uint32_t flashOffset, const char* source,
                                const char* device) {
    return FormatCommand(cmd, sizeof cmd, "%s flashcp -g %lu -l %lu -o %lu %s %s", busybox,
                         static_cast<unsigned long>(srcOffset), static_cast<unsigned long>(length),
                         static_cast<unsigned long>(flashOffset), source, device);
}

// mode is "-o" (program-like partitions) or "-p".
[[nodiscard]] int FormatNandwrite(CommandBuf& cmd, const char* mode, const char* target,
                                  uint32_t srcOffset, uint32_t length, const char* source) {
    return FormatCommand(cmd, sizeof cmd, "/usr/sbin/nandwrite %s %s -g %lu -l %lu -m %s", mode,
                         target, static_cast<unsigned long>(srcOffset),
                         static_cast<unsigned long>(length), source);
}

[[nodiscard]] bool ArgumentsGiven(const char* target, const char* source) {
    if (target == nullptr || source == nullptr) {
        UPDATE_LogPrint("Invalid argument: no %s to write\n", target == nullptr ? "device" : "image");
        return false;
    }
    return true;
}

[[nodiscard]] int WriteNor(WriterSystem& sys, const char* busybox, const char* target,
                           const char* source, const char* device, uint32_t srcOffset,
                           uint32_t length, uint32_t flashOffset) {
    CommandBuf cmd;
    if (IsSlot(target, kSlotConfig)) {
        if (!ArgvValuesSafe({target}) ||
            FormatCommand(cmd, sizeof cmd, "%s flash_eraseall %s", busybox, target) != 0) {
            return -1;
        }
    } else {
        if (!ArgvValuesSafe({source, device}) ||
            FormatFlashcp(cmd, busybox, srcOffset, length, flashOffset, source, device) != 0) {
            return -1;
        }
    }
    UPDATE_LogPrint("%s\n", cmd);
    if (RunWriteWithRetries(sys, cmd, FlashKind::Nor) != 0) {
        return -1;
    }
    return WriteOver();
}

}  // namespace

int WriteFlashImage(const char* target, const char* source, int32_t partSize, FlashMedium medium,
                    uint32_t srcOffset, uint32_t length, uint32_t flashOffset, WriterSystem& sys) {
    if (!ArgumentsGiven(target, source)) {
        return -1;
    }
    const bool programLike = IsSlot(target, kSlotProgram) || IsSlot(target, kSlotActivex);
    const bool config = IsSlot(target, kSlotConfig);
    UPDATE_LogPrint("Begin write flash, mtd:%s\n", target);

    if (medium == MEDIUM_NOR) {
        // The erase tool is named with its directory: the argv runner does no
        // path search, so a bare "flash_eraseall" could never start.
        return WriteNor(sys, kSystemBusybox, target, source, target, srcOffset, length,
                        flashOffset);
    }

    if (medium == MEDIUM_EMMC) {
        CommandBuf cmd;
        int f;
        if (config) {
            f = FormatCommand(cmd, sizeof cmd, "%s", kEmptyRuntime);
        } else if (programLike || IsSlot(target, kSlotKernel) || IsSlot(target, kSlotUboot)) {
            f = FormatDd(cmd, source, target, partSize, srcOffset);
        } else {
            // mmcwrite is the device's tool for the small partitions.
            f = FormatCommand(cmd, sizeof cmd, "/var/cmdtmp/mmcwrite %s 0x%x 0x%x 0x%x 0x%x",
                              ShellQuote(source).c_str(), srcOffset, length, flashOffset,
                              static_cast<uint32_t>(partSize));
        }
        if (f != 0) {
            return -1;
        }
        return RunEmmcWrite(sys, target, cmd, "update CMD is ");
    }

    // NAND: both lines are formed before the erase, so that a refused write
    // never leaves an erased partition behind.
    CommandBuf erase;
    CommandBuf write;
    if (!ArgvValuesSafe({target}) ||
        FormatCommand(erase, sizeof erase, "%s flash_eraseall %s", kSystemBusybox, target) != 0) {
        return -1;
    }
    if (!config && (!ArgvValuesSafe({source}) ||
                    FormatNandwrite(write, programLike ? "-o" : "-p", target, srcOffset, length,
                                    source) != 0)) {
        return -1;
    }
    if (int r = RunNandErase(sys, erase); r != 0) {
        return r;
    }
    if (config) {
        return WriteOver();
    }
    UPDATE_LogPrint("%s\n", write);
    if (RunWriteWithRetries(sys, write, FlashKind::Nand) != 0) {
        return -1;
    }
    return WriteOver();
}

int WriteComponent(const char* target, const char* source, int32_t partSize, FlashMedium medium,
                   uint32_t srcOffset, uint32_t length, uint32_t flashOffset, WriterSystem& sys) {
    if (!ArgumentsGiven(target, source)) {
        return -1;
    }
    const bool yaffs2 = sys.ProbeCmdline("yaffs2") == 0;
    const bool jffs2 = sys.ProbeCmdline("jffs2") == 0;
    const bool squashfs = sys.ProbeCmdline("squashfs") == 0;
    const bool ubiRuntime = sys.IsUbiRuntimeMounted() == 0;
    const bool ext4 = sys.ProbeCmdline("ext4") == 0;

    const bool programFlag =
        yaffs2 && (IsSlot(target, kSlotProgram) || IsSlot(target, kSlotActivex));
    const bool bootFlag = !yaffs2 && !jffs2 && !squashfs && !ext4 &&
                          (IsSlot(target, kSlotUboot) || IsSlot(target, kSlotTvconfig));
    const bool config = IsSlot(target, kSlotConfig);

    UPDATE_LogPrint("Begin write flash, mtd:%s\n", target);

    if (medium == MEDIUM_NOR) {
        // NOR images go to the whole chip at the package's own flash offset.
        return WriteNor(sys, kRelocatedBusybox, target, source, kWholeChip, srcOffset, length,
                        flashOffset);
    }

    if (medium == MEDIUM_EMMC) {
        CommandBuf cmd;
        int f;
        if (config) {
            f = FormatCommand(cmd, sizeof cmd, "%s", kEmptyRuntime);
        } else {
            const char* dest = target;
            MiscPartQuery query{};
            if (!IsSlot(target, kSlotProgram) && !IsSlot(target, kSlotActivex) &&
                IsSlot(target, kSlotMdc)) {
                // The partition's node differs between boards; the misc
                // driver knows it by name.
                query.Selector = kMdcSelector;
                snprintf(query.Name, sizeof query.Name, "%s", kMdcPartName);
                int q = sys.QueryMiscPart(&query);
                if (q == 0) {
                    query.DevicePath[sizeof query.DevicePath - 1] = '\0';
                    dest = query.DevicePath;
                    UPDATE_LogPrint("update part info! begin write to %s\n", dest);
                } else {
                    UPDATE_LogOnly("get %s part info failed ! iRet = %d\n", kMdcPartName, q);
                }
            }
            f = FormatDd(cmd, source, dest, partSize, srcOffset);
        }
        if (f != 0) {
            return -1;
        }
        return RunEmmcWrite(sys, target, cmd, "update CMD :");
    }

    // NAND. A runtime directory on UBI, or on a root file system that is none
    // of the flash ones, is emptied through the file system, not erased.
    if (config && (ubiRuntime || (!yaffs2 && !jffs2 && !squashfs))) {
        (void)sys.RunShell(kEmptyRuntime);
        UPDATE_LogPrint("rm -rf /var/runtime/*.\n");
        return 0;
    }

    CommandBuf erase;
    CommandBuf write;
    if (!ArgvValuesSafe({target}) ||
        FormatCommand(erase, sizeof erase, "%s flash_eraseall %s", kRelocatedBusybox, target) !=
            0) {
        return -1;
    }
    const char* console = nullptr;
    if (!config) {
        if (!ArgvValuesSafe({source})) {
            return -1;
        }
        int f;
        if (bootFlag && IsSlot(target, kSlotUboot)) {
            f = FormatCommand(write, sizeof write, "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s",
                              static_cast<unsigned long>(srcOffset),
                              static_cast<unsigned long>(length), source);
            console = "MTD_BOOTLOAD";
        } else if (bootFlag) {
            f = FormatCommand(write, sizeof write,
                              "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip %lu -s %lu %s",
                              static_cast<unsigned long>(srcOffset),
                              static_cast<unsigned long>(length), source);
            console = "MTD_BOOTLOAD";
        } else if (programFlag) {
            f = FormatNandwrite(write, "-o", target, srcOffset, length, source);
            console = "MTD_PROGRAM";
        } else {
            f = FormatNandwrite(write, "-p", target, srcOffset, length, source);
        }
        if (f != 0) {
            return -1;
        }
    }
    if (int r = RunNandErase(sys, erase); r != 0) {
        return r;
    }
    if (config) {
        return WriteOver();
    }
    if (console != nullptr) {
        UPDATE_Print("%s\n", console);
    }
    UPDATE_LogPrint("%s\n", write);
    if (RunWriteWithRetries(sys, write, FlashKind::Nand) != 0) {
        return -1;
    }
    return WriteOver();
}
