#include "package/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/plain_record.h"
#include "package/validity.h"

static constexpr const char* kLogModule = kModUpdate;

int VerifyPackage(const char* package, uint32_t headCrc, bool forced, const uint8_t* digSig,
                  PackageOwner owner, RegionCopy* copy, PlainRecord record) {
    // A package an earlier step decrypted in place is checked by its plain bytes.
    CheckReference ref;
    if (record == PlainRecord::Used) {
        ref = ReferenceForCheck(package, headCrc, digSig);
    } else {
        ref.Crc = headCrc;
        if (digSig != nullptr) {
            memcpy(ref.DigSig, digSig, kDigestSize);
        }
    }
    if (!forced && UPDATE_CheckCrc(ref.Crc, package) != 0) {
        UPDATE_LogPrint("%s", kCrcMismatchMessage);
        RemoveTempFiles(owner);
        return kCrcMismatch;
    }
    if (DeviceHasKey()) {
        if (UPDATE_CheckDigSig(package, ref.DigSig, copy) != 0) {
            UPDATE_LogPrint("%s", kSignatureMismatchMessage);
            RemoveTempFiles(owner);
            return kSignatureMismatch;
        }
        UPDATE_LogOnly("Count sha256 over!\n");
    }
    return 0;
}

int VerifyPackageFile(const char* package, bool forced, PackageOwner owner, RegionCopy* copy) {
    char head[kHeadSize] = {};
    uint8_t block[kSigBlockSize] = {};
    uint8_t digSig[kDigSigBufSize] = {};
    {
        UniqueFd fd(open(package, O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || ReadFull(fd.get(), head, kHeadSize) < 0 ||
            lseek(fd.get(), static_cast<off_t>(kSigBlockOffset), SEEK_SET) < 0 ||
            ReadFull(fd.get(), block, kSigBlockSize) < 0) {
            UPDATE_LogPrint("%s", kCrcMismatchMessage);
            RemoveTempFiles(owner);
            return kCrcMismatch;
        }
    }
    head[kHeadSize - 1] = '\0';
    const uint32_t headCrc = HeadCrcValue(ParseHead(head).HeadCrcText.c_str());
    // Without the key nothing is signed to compare; with it a block the key
    // does not open is a wrong signature.
    if (DeviceHasKey() && rsa_decrypt(block, digSig, CurrentSystem().Path(kPubKeyPath).c_str()) != 0) {
        if (!forced && UPDATE_CheckCrc(headCrc, package) != 0) {
            UPDATE_LogPrint("%s", kCrcMismatchMessage);
            RemoveTempFiles(owner);
            return kCrcMismatch;
        }
        UPDATE_LogPrint("%s", kSignatureMismatchMessage);
        RemoveTempFiles(owner);
        return kSignatureMismatch;
    }
    return VerifyPackage(package, headCrc, forced, digSig, owner, copy);
}
