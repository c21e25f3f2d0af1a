#include "package/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_file.h"
#include "crypto/mbed.h"
#include "crypto/sha256.h"
#include "package/file_io.h"
#include "package/package.h"

static constexpr const char* kLogModule = kModUpdate;

bool DeviceHasKey() { return access(CurrentSystem().Path(kPubKeyPath).c_str(), F_OK) == 0; }

namespace {

// The public operation's output limit.
constexpr size_t kMaxPayload = 1024;

}  // namespace

int CheckKeyRequired(const char* keyPath, UnsignedPackages policy) {
    if (policy == UnsignedPackages::Accepted || access(keyPath, F_OK) == 0) {
        return 0;
    }
    UPDATE_LogPrint("Package refused: no public key %s on the device, and this updater "
                    "installs signed packages only.\n",
                    keyPath);
    return kSignatureMismatch;
}

void MixChunkDigest(PackageDigest& acc, const uint8_t (&chunkDigest)[kDigestSize]) {
    for (size_t i = 0; i < kDigestSize; ++i) {
        // The cast drops the carry: a chunk byte of 0x60 gives 0x60 + 0xA7 = 0x107, kept as 0x07,
        // and a seed byte 0x5A becomes 0x5D.
        acc[i] ^= static_cast<uint8_t>(chunkDigest[i] + kDigestAddend);
    }
}

namespace {

// Writes the part of the chunk at offset that lies inside the region.
void CopyRegionPart(RegionCopy& copy, const uint8_t* chunk, int64_t offset, size_t n) {
    const int64_t begin = copy.Offset;
    const int64_t end = begin + copy.Length;
    const int64_t from = offset > begin ? offset : begin;
    const int64_t to = offset + static_cast<int64_t>(n) < end ? offset + static_cast<int64_t>(n)
                                                              : end;
    if (copy.Failed || from >= to) {
        return;
    }
    const size_t len = static_cast<size_t>(to - from);
    if (WriteFull(copy.Fd, chunk + (from - offset), len) != 0) {
        copy.Failed = true;
        return;
    }
    copy.Copied += len;
}

}  // namespace

int UPDATE_CountSha256(int fd, PackageDigest& result, SigBlock sigBlock, RegionCopy* copy) {
    memset(result, kDigestSeed, sizeof result);
    HeapBuffer<uint8_t> buf = HeapBuffer<uint8_t>::Zeroed(kCopyBufSize);
    if (!buf) {
        UPDATE_Print("malloc head memery failed!");
        return kFailed;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        UPDATE_Print("lseek packet file failed!");
        return kFailed;
    }
    if (PackageTooLarge(fd)) {
        UPDATE_Print("packet file too large!");
        return kFailed;
    }
    int64_t offset = 0;
    for (;;) {
        // Whole chunks, so that chunk borders fall at multiples of 256 KiB
        // however the reads are split.
        ssize_t n = ReadFull(fd, buf.get(), kCopyBufSize);
        if (n < 0) {
            UPDATE_Print("read head file failed!");
            return kFailed;
        }
        if (n == 0) {
            break;
        }
        if (offset + n > kMaxPackageSize) {
            UPDATE_Print("packet file too large!");
            return kFailed;
        }
        if (copy != nullptr) {
            CopyRegionPart(*copy, buf.get(), offset, static_cast<size_t>(n));
        }
        if (sigBlock == SigBlock::Blank) {
            const int64_t from = offset > static_cast<int64_t>(kSigBlockOffset)
                                     ? offset
                                     : static_cast<int64_t>(kSigBlockOffset);
            const int64_t to = offset + n < static_cast<int64_t>(kSigBlockOffset + kSigBlockSize)
                                   ? offset + n
                                   : static_cast<int64_t>(kSigBlockOffset + kSigBlockSize);
            if (from < to) {
                memset(buf.get() + (from - offset), 0, static_cast<size_t>(to - from));
            }
        }
        uint8_t d[kSha256Size];
        Sha256(buf.get(), static_cast<size_t>(n), d);
        MixChunkDigest(result, d);
        offset += n;
    }
    return 0;
}

int UPDATE_CheckDigSig(const char* pszBinFile, const uint8_t* DigSig, RegionCopy* copy) {
    // Read-only: the digest blanks the signature block in memory.
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_LogOnly("open packet file failed!\n");
        return kOpenFailed;
    }
    UPDATE_LogOnly("start check sha256!\n");
    PackageDigest result;
    if (UPDATE_CountSha256(fd.get(), result, SigBlock::Blank, copy) != 0) {
        UPDATE_LogOnly("Count 256 failed!\n");
        return kFailed;
    }
    fd.Reset();
    if (memcmp(DigSig, result, kDigestSize) == 0) {
        UPDATE_LogOnly("Head DigSig is equal to DigSigResult!\n");
        return 0;
    }
    UPDATE_LogOnly("Head DigSig is not equal to DigSigResult!\n");
    return kFailed;
}

int rsa_decrypt(const uint8_t* sigBlock, uint8_t* DigSig, const char* keyPath) {
    MbedRandom random;
    int ret = random.Seed("rsa_decrypt");
    if (ret != 0) {
        UPDATE_Print("ctr_drbg_init failed, %d\n", ret);
        return kFailed;
    }
    MbedRsa rsa;
    UniqueFile keyFile(fopen(keyPath, "re"));
    if (!keyFile) {
        UPDATE_Print("open %s failed!\n", "rsa_decrypt");
        return kFailed;
    }
    MbedMpi n;
    MbedMpi e;
    ret = mbedtls_mpi_read_file(n.get(), 16, keyFile.get());
    if (ret == 0) {
        ret = mbedtls_mpi_read_file(e.get(), 16, keyFile.get());
    }
    if (ret != 0) {
        UPDATE_Print("mpi_read_file failed, %d\n!", ret);
        return kFailed;
    }
    keyFile.Reset();

    const size_t keyLen = (mbedtls_mpi_bitlen(n.get()) + 7) / 8;
    if (keyLen < kMinKeyBytes || keyLen > kMaxKeyBytes) {
        UPDATE_Print("rsa_pkcs1_decrypt failed, %d\n", MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
        return kFailed;
    }
    ret = mbedtls_rsa_import(rsa.get(), n.get(), nullptr, nullptr, nullptr, e.get());
    if (ret == 0) {
        ret = mbedtls_rsa_complete(rsa.get());
    }
    if (ret == 0) {
        ret = mbedtls_rsa_check_pubkey(rsa.get());
    }
    if (ret != 0) {
        UPDATE_Print("rsa_pkcs1_decrypt failed, %d\n", ret);
        return kFailed;
    }

    // The public operation checks the type-1 block: 0x00 0x01, the 0xFF run,
    // 0x00, payload. Only a 32-byte payload is a digest.
    unsigned char payload[kMaxPayload];
    size_t payloadLen = 0;
    ret = mbedtls_rsa_pkcs1_decrypt(rsa.get(), MbedRandom::Generate, random.State(),
                                    MBEDTLS_RSA_PUBLIC, &payloadLen, sigBlock, payload,
                                    sizeof payload);
    if (ret == 0 && payloadLen != kDigestSize) {
        ret = MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    if (ret != 0) {
        UPDATE_Print("rsa_pkcs1_decrypt failed, %d\n", ret);
        return kFailed;
    }
    memcpy(DigSig, payload, kDigestSize);
    return 0;
}
