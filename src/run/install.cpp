#include "run/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/system.h"
#include "common/temp_files.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "crypto/decrypt_stage.h"
#include "flash/layout.h"
#include "flash/quiesce.h"
#include "flash/writer.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/force_rule.h"
#include "package/plain_record.h"
#include "package/signature.h"
#include "oem/custom.h"
#include "oem/language.h"
#include "package/validity.h"
#include "run/handover.h"
#include "run/install_context.h"
#include "run/supervise.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr uint32_t kWritingGroup = 0x3F;  // kernel .. activex: stop the collectors

// The board profile gives the slot's position in the package table, and extra reaches entries that
// follow it. With the program at position 2, an extra of 4 means entry 6.
const UPDATE_FILE_INFO_S& SlotEntry(const FileTable& table, int slot, int extra = 0) {
    return SubImageAt(table, ActiveProfile().Slots[slot].ItemIndex + extra);
}

bool Has(uint32_t bits, uint32_t bit) { return (bits & bit) != 0; }

// One component write: the sub-image of a slot onto a slot's device.
struct ComponentTarget {
    // ImageSlot picks the data in the package, DeviceSlot the device it goes to, and ChipEntry the
    // layout entry whose size is passed as the partition size. They are separate because an image
    // may go to another slot's device.
    int ImageSlot;
    int DeviceSlot;
    int ChipEntry;
};

constexpr ComponentTarget kKernel{kSlotKernel, kSlotKernel, kChipKernel};
constexpr ComponentTarget kBootLoader{kSlotUboot, kSlotUboot, kChipUboot};
constexpr ComponentTarget kProgram{kSlotProgram, kSlotProgram, kChipProgram};
// The tvconfig image goes to the program's device but keeps its own layout entry, so its own
// partition size applies and not the program's.
constexpr ComponentTarget kTvconfig{kSlotTvconfig, kSlotProgram, kChipTvconfig};
constexpr ComponentTarget kConfig{kSlotConfig, kSlotConfig, kChipConfig};

enum class Shown { LogAndPrint, LogOnly };

void LogEntry(const UPDATE_FILE_INFO_S& e, Shown shown) {
    constexpr const char* kFormat = "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n";
    const int length = static_cast<int>(e.FileLength);
    const int offset = static_cast<int>(e.FileOffset);
    const int flash = static_cast<int>(e.FlashOffset);
    if (shown == Shown::LogAndPrint) {
        UPDATE_LogPrint(kFormat, e.FileName, length, offset, flash);
    } else {
        UPDATE_LogOnly(kFormat, e.FileName, length, offset, flash);
    }
}

// Position and length come from the package's table, while device and partition size come from the
// board profile. A package therefore cannot change the partition size handed to the writer.
[[nodiscard]] int WriteTarget(const InstallContext& ctx, const ComponentTarget& t, Shown shown) {
    const BoardProfile& profile = ActiveProfile();
    const UPDATE_FILE_INFO_S& e = SlotEntry(*ctx.Table, t.ImageSlot);
    LogEntry(e, shown);
    FlashWriteRequest r;
    r.Target = profile.Slots[t.DeviceSlot].Device;
    r.Source = ctx.PackageFile;
    r.PartSize = static_cast<int32_t>(profile.Layout->Entries[t.ChipEntry].Size);
    r.Medium = profile.Medium;
    r.SrcOffset = e.FileOffset;
    r.Length = e.FileLength;
    r.FlashOffset = e.FlashOffset;
    return WriteComponent(r);
}

// A component write of the step, with its start and failure lines.
struct AskedWrite {
    uint32_t Bit;
    const ComponentTarget* Target;
    Shown Line;  // how the sub-image line is shown
    const char* Start;
    const char* Failed;
};

constexpr AskedWrite kWriteKernel{kCompUImage, &kKernel, Shown::LogAndPrint,
                                  "update uImage......\n", "update uImage failed.\n"};
constexpr AskedWrite kWriteProgram{kCompProgram, &kProgram, Shown::LogOnly,
                                   "update program......\n", "update program failed.\n"};
constexpr AskedWrite kWriteTvconfig{kCompTvconfig, &kTvconfig, Shown::LogOnly,
                                    "update tvconfig......\n", "update tvconfig failed.\n"};
constexpr AskedWrite kWriteBootLoader{kCompUboot, &kBootLoader, Shown::LogOnly,
                                      "loading u-boot.bin....\n", "update uboot failed.\n"};

// Writes w's component when bits ask for it; the write's code becomes the
// step's running result. Returns the code of a failed write, else 0.
[[nodiscard]] int WriteAsked(const InstallContext& ctx, uint32_t bits, const AskedWrite& w,
                             int* result) {
    // An unasked component leaves *result untouched, so an earlier customization code survives. An
    // asked one overwrites it, also with 0 on success.
    if (!Has(bits, w.Bit)) {
        return 0;
    }
    UPDATE_LogPrint("%s", w.Start);
    *result = WriteTarget(ctx, *w.Target, w.Line);
    if (*result != 0) {
        UPDATE_LogOnly("%s", w.Failed);
    }
    return *result;
}

[[nodiscard]] int RemoveOemDir() {
    UPDATE_LogOnly("rm oem \n");
    CommandBuf cmd;
    if (FormatCommand(cmd, sizeof cmd, "rm -rf %s", kOemDir) != 0) {
        return kFailed;
    }
    int ret = CurrentSystem().RunShell(cmd);
    if (ret != 0) {
        UPDATE_LogOnly("rm oem : %s failed.\n", cmd);
    }
    return ret;
}

// The flash tools run from /tmp/busybox: a link to /tmp/update or a copy
// of this executable when it is not there.
[[nodiscard]] int EnsureUpdaterTools() {
    System& sys = CurrentSystem();
    if (access(sys.Path(kUnpackedUpdater).c_str(), R_OK | X_OK) == 0) {
        return 0;
    }
    CommandBuf cmd;
    if (access(sys.Path(kUpdaterToolLink).c_str(), R_OK | X_OK) == 0) {
        if (FormatCommand(cmd, sizeof cmd, "ln -s %s %s", kUpdaterToolLink, kUnpackedUpdater) !=
            0) {
            return kFailed;
        }
    } else {
        char self[64];
        ssize_t n = readlink(sys.Path("/proc/self/exe").c_str(), self, sizeof self);
        if (n < 0 || n >= static_cast<ssize_t>(sizeof self)) {
            UPDATE_LogPrint("read update link failed, error: %s\n",
                            n < 0 ? strerror(errno) : "path too long");
            return kFailed;
        }
        self[n] = '\0';
        if (FormatCommand(cmd, sizeof cmd, "cp  -f %s %s", ShellQuote(self).c_str(),
                          kUnpackedUpdater) != 0) {
            return kFailed;
        }
    }
    int ret = sys.RunShell(cmd);
    if (ret != 0) {
        UPDATE_LogPrint("exec cmd %s failed\n", cmd);
    }
    return ret;
}

// verified: this step checked the encrypted package before.
[[nodiscard]] int Decrypt(const InstallContext& ctx, bool verified) {
    const uint32_t count = ctx.Table->Count();
    std::vector<SubImageRegion> regions;
    for (uint32_t i = 0; i < count && i < kMaxSubImages; ++i) {
        const UPDATE_FILE_INFO_S& e = SubImageAt(*ctx.Table, static_cast<int>(i));
        regions.push_back({.FileName = e.FileName, .FileLength = e.FileLength,
                           .FileOffset = e.FileOffset});
    }
    RunValues& values = ctx.Run->Values;
    if (DecryptPackage(ctx.PackageFile, regions, values.KeySeed.c_str()) != 0) {
        UPDATE_LogPrint("Bin decrypte failed.\n");
        ReportFailure(*ctx.Run, kFailed);
        return kFailed;
    }
    if (UPDATE_DelEncryptFlag(ctx.PackageFile) != 0) {
        UPDATE_LogPrint("Bin encrypte flag del failed.\n");
        ReportFailure(*ctx.Run, kFailed);
        return kFailed;
    }
    // Later steps of the run find nothing left to decrypt.
    ClearDecryptState(values);
    // Their checks compare with the plain bytes, as long as this step vouched
    // for the encrypted ones.
    if (verified) {
        (void)RecordPlainPackage(ctx.PackageFile, static_cast<uint32_t>(ctx.PackageCrc),
                                 ctx.Digest);
    } else {
        ForgetPlainPackage();
    }
    return 0;
}

}  // namespace

const UPDATE_FILE_INFO_S& UpdaterEntry(const FileTable& table) {
    return SlotEntry(table, kSlotProgram, 4);
}

const UPDATE_FILE_INFO_S& CustomEntry(const FileTable& table) {
    return SlotEntry(table, kSlotProgram, 6);
}

void OwnStaleLinks(UpdateRun& run) { run.OwnStaleLinks = true; }

void RemoveStaleLink(const UpdateRun& run, const char* linkName) {
    struct stat st {};
    // Only a regular file can be a link of a package; anything else is no
    // trace of ours.
    if (run.OwnStaleLinks && lstat(linkName, &st) == 0 && S_ISREG(st.st_mode) &&
        unlink(linkName) == 0) {
        UPDATE_LogOnly("removed stale link %s\n", linkName);
    }
}

PackageOwner TempPackageOwner(const UpdateRun& run, uint16_t transType) {
    return run.PackageCopied ? PackageOwner::ThisRun : DownloadOwner(transType);
}

bool UpdaterIsWhole(const UPDATE_FILE_INFO_S& updater, const char* package) {
    struct stat st {};
    if (updater.FileLength == 0 || stat(package, &st) != 0) {
        return false;
    }
    // The sum is made in 64 bits. An offset of 0xFFFFFFF0 with a length of 0x20 ends at
    // 0x100000010; in 32 bits it would wrap to 0x10 and pass for almost any file.
    const uint64_t end = uint64_t{updater.FileOffset} + updater.FileLength;
    return static_cast<uint64_t>(st.st_size) >= end;
}

int ApplyBootLoaderRule(const InstallContext& ctx, bool* wrote) {
    *wrote = false;
    const RunValues& values = ctx.Run->Values;
    const BootLoaderFacts facts{.InstalledInner = values.LocalInnerVersion.c_str(),
                                .PackagePub = values.PubVersion.c_str()};
    // The revision file is read only when a row's versions match.
    if (!BootLoaderVersionsMatch(facts)) {
        return 0;
    }
    VersionText revision;
    (void)UPDATE_GetUbootVersion(&revision);
    if (BootLoaderForceRow(facts, revision.c_str()) == 0) {
        return 0;
    }
    UPDATE_LogPrint("Local need to force update uboot version: %s\n", revision.c_str());
    UPDATE_LogPrint("loading u-boot.bin....\n");
    int ret = WriteTarget(ctx, kBootLoader, Shown::LogOnly);
    if (ret != 0) {
        UPDATE_LogOnly("update uboot failed.\n");
        return ret;
    }
    *wrote = true;
    return 0;
}

int UPDATE_InstallComponent(InstallContext* ctx, LinkPair* link) {
    link->Created = 0;
    const uint32_t bits = static_cast<uint32_t>(ctx->Component);
    const UpdateParams& p = *ctx->Record;

    const bool verify =
        !Has(bits, kCompFirstStage) && (Has(bits, kCompUImage) || Has(bits, kCompProgram));
    if (verify) {
        int ret = VerifyPackage(ctx->PackageFile, static_cast<uint32_t>(ctx->PackageCrc),
                                p.ForceFlag == 1, ctx->Digest, TempPackageOwner(*ctx->Run, p.TransType));
        if (ret == kSignatureMismatch) {
            ReportFailure(*ctx->Run, kSignatureMismatch);
        }
        if (ret != 0) {
            return ret;
        }
    }
    if (int ret = RemoveOemDir(); ret != 0) {
        return ret;
    }
    if (Has(bits, kCompFirstStage)) {
        if (UpdaterEntry(*ctx->Table).FileLength != 0) {
            return HandOverToPackageUpdater(*ctx, link);
        }
        // No updater to hand over to: this stage installs, and reports it.
        ctx->Run->InstalledHere = true;
    }
    (void)LoadLanguageCfg();
    if (int ret = EnsureUpdaterTools(); ret != 0) {
        return ret;
    }
    if (PackageIsEncrypted(ctx->Run->Values)) {
        // Decryption rewrites the file it works on: only ever a package in
        // RAM, never the operator's file on removable media. The copy serves
        // the rest of the run, the original stays encrypted.
        bool copied = false;
        if (int ret = RelocatePackage(*ctx->Run, ctx->PackageFile, &copied); ret != 0) {
            return ret;
        }
        if (copied) {
            ctx->PackageFile = kDownloadPackage;
            ctx->OwnCopy = true;
        }
        if (int ret = Decrypt(*ctx, verify); ret != 0) {
            return ret;
        }
    }

    int result = 0;
    const UPDATE_FILE_INFO_S& custom = CustomEntry(*ctx->Table);
    UPDATE_LogOnly("customization length: %d.\n", static_cast<int>(custom.FileLength));
    if (custom.FileLength != 0 && !Has(bits, kCompUboot)) {
        UPDATE_LogOnly("update custom file.\n");
        int ret = UPDATE_GetBinFile(ctx->PackageFile, custom.FileOffset, custom.FileLength,
                                    kCustomArchive);
        if (ret != 0) {
            UPDATE_LogOnly("update unpack custom file failed.\n");
            return ret;
        }
        UPDATE_LogOnly("update UPDATE_LoadCustom.\n");
        result = UPDATE_LoadCustom(kCustomArchive);
        if (result != 0) {
            UPDATE_LogOnly("load custom failed.\n");
        }
    }
    if ((bits & kWritingGroup) != 0) {
        StopGarbageCollectors();
    }
    if (int ret = WriteAsked(*ctx, bits, kWriteKernel, &result); ret != 0) {
        return ret;
    }
    if (!Has(bits, kCompUboot)) {
        bool wrote = false;
        if (int ret = ApplyBootLoaderRule(*ctx, &wrote); ret != 0) {
            return ret;
        }
        if (wrote) {
            result = 0;
        }
    }
    ReportProgress(*ctx->Run, 60);
    if (int ret = WriteAsked(*ctx, bits, kWriteProgram, &result); ret != 0) {
        return ret;
    }
    ReportProgress(*ctx->Run, 65);
    if (int ret = WriteAsked(*ctx, bits, kWriteTvconfig, &result); ret != 0) {
        return ret;
    }
    ReportProgress(*ctx->Run, 70);
    ReportProgress(*ctx->Run, 80);
    if (int ret = WriteAsked(*ctx, bits, kWriteBootLoader, &result); ret != 0) {
        return ret;
    }
    ReportProgress(*ctx->Run, 85);
    if (!Has(bits, kCompConfig)) {
        return result;
    }
    RemountRuntimeReadOnly();
    UPDATE_LogPrint("loading config....\n");
    return WriteTarget(*ctx, kConfig, Shown::LogOnly);
}
