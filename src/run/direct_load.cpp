#include "run/direct_load.h"

#include <sys/stat.h>

#include <string>

#include "acquire/secret_shell.h"
#include "acquire/transfer.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/system.h"
#include "common/text.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "run/prepare.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr char kPasswordMask[] = "******";
constexpr char kImageDir[] = "/tmp/";

// One image that can be loaded directly: its component bit, its file name,
// the profile slot of its device and the chip layout entry of its partition.
struct DirectImage {
    uint32_t Bit;
    const char* File;
    int Slot;
    int Chip;
};

// Examined in this order; the first requested row is the run's image.
constexpr DirectImage kDirectImages[] = {
    {.Bit = kCompUImage, .File = "uImage", .Slot = kSlotKernel, .Chip = kChipKernel},
    {.Bit = kCompProgram, .File = "program.img", .Slot = kSlotProgram, .Chip = kChipProgram},
    {.Bit = kCompActivex, .File = "activex.img", .Slot = kSlotActivex, .Chip = kChipActivex},
    {.Bit = kCompUboot, .File = "u-boot.bin", .Slot = kSlotUboot, .Chip = kChipUboot},
    {.Bit = kCompSlaveUboot, .File = "u-boot_slave.bin", .Slot = kSlotSlaveUboot,
     .Chip = kChipSlaveUboot},
    {.Bit = kCompSlaveKernel, .File = "uImage_slave", .Slot = kSlotSlaveKernel,
     .Chip = kChipSlaveKernel},
    {.Bit = kCompSlaveProgram, .File = "program_slave.img", .Slot = kSlotSlaveProgram,
     .Chip = kChipSlaveProgram},
    {.Bit = kCompConfig, .File = "config.img", .Slot = kSlotConfig, .Chip = kChipConfig},
};

using RunText = FixedText<512>;

bool IsTftp(uint16_t t) { return t == TRANS_TFTP || t == TRANS_TFTP_ALT; }

// Where the image comes from and where it is written from.
struct ImageNames {
    RunText remote;
    RunText local;
};

ImageNames NamesOf(const UpdateParams& p, const DirectImage& image) {
    ImageNames n;
    const std::string inTmp = std::string(kImageDir) + image.File;
    if (p.PathFlag == 1) {
        n.remote.Assign(std::string(p.LocalPath.c_str()) + "/" + image.File);
        // A fetched image lands in /tmp; any other kind uses it in place.
        const bool fetched = IsTftp(p.TransType) || p.TransType == TRANS_FTP;
        n.local.Assign(fetched ? inTmp : std::string(n.remote.c_str()));
    } else {
        n.remote.Assign(image.File);
        n.local.Assign(inTmp);
    }
    return n;
}

// Fetches the image by TFTP or FTP, three attempts one second apart.
// Returns 0 or kFailed (reported).
[[nodiscard]] int FetchImage(const UpdateParams& p, const ImageNames& n) {
    CommandBuf cmd;
    CommandBuf shown;
    const bool ftp = p.TransType == TRANS_FTP;
    // Through the shell, as the transfer applets are run everywhere; every
    // value is one quoted word.
    if (!ftp) {
        if (FormatCommand(cmd, sizeof cmd, "tftp -g -r %s -l %s %s -b %d",
                          ShellQuote(n.remote.c_str()).c_str(),
                          ShellQuote(n.local.c_str()).c_str(),
                          ShellQuote(p.RemoteAddr.c_str()).c_str(), kTftpBlockSize) != 0) {
            return kFailed;
        }
        snprintf(shown, sizeof shown, "%s", cmd);
    } else {
        // The password reaches ftpget through a shell variable, so that it
        // never sits in a command text that could be shown.
        const std::string passWord = std::string("\"$") + kFtpPasswordVar + "\"";
        const std::string user = ShellQuote(p.UserName.c_str());
        const std::string addr = ShellQuote(p.RemoteAddr.c_str());
        const std::string local = ShellQuote(n.local.c_str());
        const std::string remote = ShellQuote(n.remote.c_str());
        // One template for the command and the text shown, checked at its call.
        const auto ftpget = [&](char* out, size_t size, const char* pass) {
            return FormatCommand(out, size, "ftpget -u %s -p %s %s %s %s", user.c_str(), pass,
                                 addr.c_str(), local.c_str(), remote.c_str());
        };
        if (ftpget(cmd, sizeof cmd, passWord.c_str()) != 0 ||
            ftpget(shown, sizeof shown, kPasswordMask) != 0) {
            return kFailed;
        }
    }
    UPDATE_LogOnly("loadinging....\n");
    UPDATE_LogOnly("loading cmd: %s\n", shown);
    UPDATE_Print("\n");
    System& sys = CurrentSystem();
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        const int r = ftp ? RunShellCommandWithSecret(cmd, kFtpPasswordVar, p.Password.c_str())
                          : sys.RunShell(cmd);
        if (r == 0) {
            UPDATE_LogOnly("loading done!\n");
            return 0;
        }
        sys.Sleep(1);
    }
    UPDATE_LogPrint("load image file failed! please try again!\n");
    return kFailed;
}

}  // namespace

int64_t FileSizeOf(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        // A size, not a result code: -1 stands for no file.
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int DirectLoad(UpdateRun& run, UpdateParams* params) {
    const UpdateParams& p = *params;
    const DirectImage* image = nullptr;
    for (const DirectImage& row : kDirectImages) {
        if ((p.UpdateType & row.Bit) != 0) {
            image = &row;
            break;
        }
    }
    if (image == nullptr) {
        UPDATE_LogPrint("not support this type, please check you param!\n");
        return kFailed;
    }
    const ImageNames names = NamesOf(p, *image);

    ReportProgress(run, 5);
    if (run.ServicesStopped == 0) {
        StopServices(run);
    }
    ReportProgress(run, 10);
    // The configuration bit means: write what /tmp already holds.
    const bool fetch = (IsTftp(p.TransType) || p.TransType == TRANS_FTP) &&
                       (p.UpdateType & kCompConfig) == 0;
    if (fetch && FetchImage(p, names) != 0) {
        return kFailed;
    }
    const BoardProfile& board = ActiveProfile();
    const ChipPartition& part = board.Layout->Entries[image->Chip];
    const int64_t size = FileSizeOf(names.local.c_str());
    // Sizes and offsets are the low 32 bits of the layout's.
    const uint32_t partSize = static_cast<uint32_t>(part.Size);
    // The writer erases before it writes: an image that cannot be written
    // whole must stop the run here, not leave an erased partition. The
    // configuration partition is only ever erased, with or without an image.
    if (image->Bit != kCompConfig) {
        if (size < 0) {
            UPDATE_LogPrint("image file %s not found, nothing written!\n", names.local.c_str());
            return kFailed;
        }
        if (static_cast<uint64_t>(size) > partSize) {
            UPDATE_LogPrint("image file %s (%lld bytes) is larger than its partition (%lu bytes), "
                            "nothing written!\n",
                            names.local.c_str(), static_cast<long long>(size),
                            static_cast<unsigned long>(partSize));
            return kFailed;
        }
    }
    ReportProgress(run, 40);

    const FlashWriteRequest request = {
        .Target = board.Slots[image->Slot].Device,
        .Source = names.local.c_str(),
        .PartSize = static_cast<int32_t>(partSize),
        .Medium = board.Medium,
        .SrcOffset = 0,
        .Length = static_cast<uint32_t>(size),
        .FlashOffset = static_cast<uint32_t>(part.Offset),
    };
    if (int ret = WriteFlashImage(request); ret != 0) {
        UPDATE_LogPrint("update uImage failed.\n");
        return ret;
    }
    return 0;
}
