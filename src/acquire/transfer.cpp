#include "acquire/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "acquire/http_download.h"
#include "acquire/secret_shell.h"
#include "cmdline/params.h"
#include "common/components.h"
#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/runner.h"
#include "common/text.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr char kPasswordMask[] = "******";

bool IsTftpKind(uint16_t t) { return t == TRANS_TFTP || t == TRANS_TFTP_ALT; }

// Runs the transfer command up to three times, one second after every
// failed attempt. password is null for TFTP.
int RunTransfer(const char* cmd, const char* password) {
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        int ret = password != nullptr ? RunShellCommandWithSecret(cmd, kFtpPasswordVar, password)
                                      : RunShellCommand(cmd);
        if (ret == 0) {
            UPDATE_LogPrint("done!\n");
            return 0;
        }
        CurrentSystem().Sleep(1);
    }
    UPDATE_LogPrint("load bin file failed! please try again!\n");
    return kFailed;
}

}  // namespace

int FetchPackage(UpdateRun& run, const UpdateParams& params, const char* remotePath) {
    const uint16_t transType = params.TransType;
    if (transType == TRANS_CLOUD) {
        return HttpDownload(run, params.CloudUrl.c_str());
    }
    if (!IsTftpKind(transType) && transType != TRANS_FTP) {
        return 0;
    }
    const char* remoteAddr = params.RemoteAddr.c_str();

    CommandBuf cmd;
    CommandBuf shown;
    const char* secret = nullptr;
    if (IsTftpKind(transType)) {
        if (FormatTftpCommand(cmd, sizeof cmd, remoteAddr, remotePath) != 0) {
            return kFailed;
        }
        memcpy(shown, cmd, sizeof cmd);
    } else {
        // The shell expands the variable inside double quotes to one word
        // without interpreting its characters.
        const std::string passWord = std::string("\"$") + kFtpPasswordVar + "\"";
        const char* userName = params.UserName.c_str();
        if (FormatFtpCommand(cmd, sizeof cmd, remoteAddr, userName, passWord.c_str(),
                             remotePath) != 0 ||
            FormatFtpCommand(shown, sizeof shown, remoteAddr, userName, kPasswordMask,
                             remotePath) != 0) {
            return kFailed;
        }
        secret = params.Password.c_str();
    }
    UPDATE_LogPrint("loading Program.bin....\n");
    UPDATE_LogOnly("loading cmd: %s\n", shown);
    return RunTransfer(cmd, secret);
}

int GetImageHead(UpdateRun& run, const UpdateParams& params, const char* remotePath,
                 char (&head)[kHeadSize], char (&compatList)[kCompatSize],
                 uint8_t (&digSig)[kDigSigBufSize], UnsignedPackages unsignedPackages) {
    const uint16_t transType = params.TransType;
    int ret = FetchPackage(run, params, remotePath);
    if (ret != 0) {
        UPDATE_LogPrint("Get remote bin file failed.\n");
        return ret;
    }

    const char* file =
        IsTftpKind(transType) || transType == TRANS_FTP ? kDownloadPackage : remotePath;
    UPDATE_LogOnly("open file:%s\n", EscapeControls(file).c_str());
    UniqueFd fd;
    if (int opened = OpenPackageFile(file, &fd); opened != 0) {
        if (opened != kPackageNotRegular) {
            UPDATE_LogPrint("Get version failed (error %s)\n", strerror(errno));
        }
        return kOpenFailed;
    }
    // A package shorter than its blocks is accepted: the rest keeps what
    // the caller put there.
    if (ReadFull(fd.get(), head, kHeadSize) < 0 || ReadFull(fd.get(), compatList, kCompatSize) < 0) {
        UPDATE_LogPrint("Read version file failed!\n");
        return kReadFailed;
    }
    // A block without a NUL reads as cut at its end; the key text is key
    // material and shows as asterisks. Both are the package author's text:
    // one log line whatever they hold.
    UPDATE_LogOnly(
        "read head:%s, compatlist:%s\n", EscapeControls(HeadForLog(head)).c_str(),
        EscapeControls(std::string_view(compatList, BlockTextLength(compatList, kCompatSize)))
            .c_str());

    // Every run reads the head here, check-only runs and both stages alike.
    if (CheckKeyRequired(CurrentSystem().Path(kPubKeyPath).c_str(), unsignedPackages) != 0) {
        return kSignatureMismatch;
    }
    const bool secondStageOrCheck =
        (params.UpdateType & kCompFirstStage) == 0 || params.CheckFlag == 1;
    if (secondStageOrCheck && DeviceHasKey()) {
        // A package that ends inside its head blocks has no signature to
        // decrypt: said as such rather than as a failed decryption.
        struct stat st {};
        if (fstat(fd.get(), &st) == 0 && st.st_size < static_cast<off_t>(kCountOffset)) {
            UPDATE_LogPrint("package %s is too short to hold its head: %lld bytes, %zu needed\n",
                            file, static_cast<long long>(st.st_size), kCountOffset);
            return kReadFailed;
        }
        HeapBuffer<uint8_t> block = HeapBuffer<uint8_t>::Zeroed(kSigBlockSize);
        if (!block) {
            UPDATE_Print("malloc failed!");
            return kNoMemory;
        }
        if (ReadFull(fd.get(), block.get(), kSigBlockSize) < 0) {
            UPDATE_LogPrint("Read digital signature file failed!\n");
            return kReadFailed;
        }
        if (rsa_decrypt(block.get(), digSig, CurrentSystem().Path(kPubKeyPath).c_str()) != 0) {
            UPDATE_LogPrint("Decrypt sha256 data failed!\n");
            return kFailed;
        }
    }
    return 0;
}
