#include "package/package.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "crypto/decrypt_stage.h"
#include "package/file_io.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The
// casts come before the shifts because a promoted byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 10 20 00 00 (hex) give 0x2010.
uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Inverse of LoadLe32; each cast keeps the low eight bits, so 0x1234 is stored as 34 12 00 00.
void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// The result refers into table and is valid only while the table lives; the empty entry is static
// and stays valid. The sign is tested before the cast, so -1 gives the empty entry. The bound is
// the table's capacity, not the count: an index between the two gives a zero entry.
const UPDATE_FILE_INFO_S& SubImageAt(const FileTable& table, int index) {
    static const UPDATE_FILE_INFO_S kEmpty{};
    if (!table || index < 0 || static_cast<uint32_t>(index) >= kMaxSubImages) {
        return kEmpty;
    }
    return table[index];
}

UPDATE_FILE_INFO_S DecodeFileInfo(const unsigned char (&raw)[kFileInfoSize]) {
    UPDATE_FILE_INFO_S info{};
    memcpy(info.FileName, raw, kFileNameSize);
    // The name is logged and passed on as text: keep it terminated.
    info.FileName[kFileNameSize - 1] = '\0';
    // The four integers follow the 128-byte name directly: 128 + 4 * 4 = 144, the entry size.
    // EncodeFileInfo must keep the same offsets.
    info.FileLength = LoadLe32(raw + 128);
    info.FileOffset = LoadLe32(raw + 132);
    info.FlashOffset = LoadLe32(raw + 136);
    info.Reserved = LoadLe32(raw + 140);
    return info;
}

void EncodeFileInfo(const UPDATE_FILE_INFO_S& info, unsigned char (&raw)[kFileInfoSize]) {
    // Cleared first because only the name's text is copied; whatever follows the NUL in FileName
    // does not reach the file.
    memset(raw, 0, sizeof raw);
    memcpy(raw, info.FileName, strnlen(info.FileName, kFileNameSize));
    StoreLe32(raw + 128, info.FileLength);
    StoreLe32(raw + 132, info.FileOffset);
    StoreLe32(raw + 136, info.FlashOffset);
    StoreLe32(raw + 140, info.Reserved);
}

FileTable UPDATE_GetFileStruct(const char* pszBinFile) {
    UniqueFd fd;
    if (OpenPackageFile(pszBinFile, &fd) != 0) {
        UPDATE_LogPrint("Get patifition failed. BinFile:%s\n", EscapeControls(pszBinFile).c_str());
        return {};
    }
    if (PackageTooLarge(fd.get())) {
        UPDATE_LogOnly("package %s is 2 GiB or larger\n", EscapeControls(pszBinFile).c_str());
        UPDATE_LogPrint("Read image file failed. BinFile:%s\n", EscapeControls(pszBinFile).c_str());
        return {};
    }
    if (lseek(fd.get(), kCountOffset, SEEK_SET) < 0) {
        UPDATE_LogPrint("lseek image file failed. BinFile:%s\n", EscapeControls(pszBinFile).c_str());
        return {};
    }
    unsigned char rawCount[4];
    ssize_t n = ReadFull(fd.get(), rawCount, sizeof rawCount);
    uint32_t count = 0;
    if (n == static_cast<ssize_t>(sizeof rawCount)) {
        // A count whose table would run into the data area is no table.
        count = LoadLe32(rawCount);
        count = count <= kMaxSubImages ? count : 0;
    }
    if (n != static_cast<ssize_t>(sizeof rawCount) || count == 0) {
        UPDATE_LogPrint("Read image file failed. BinFile:%s\n", EscapeControls(pszBinFile).c_str());
        return {};
    }
    UPDATE_LogPrint("sub image count %lu\n", static_cast<unsigned long>(count));

    HeapBuffer<UPDATE_FILE_INFO_S> entries = HeapBuffer<UPDATE_FILE_INFO_S>::Zeroed(kMaxSubImages);
    HeapBuffer<unsigned char> raw = HeapBuffer<unsigned char>::Zeroed(kMaxSubImages * kFileInfoSize);
    if (!entries || !raw) {
        UPDATE_LogPrint("malloc pstFileStruct failed.\n");
        return {};
    }
    // A short read leaves the remaining entries zero.
    if (ReadFull(fd.get(), raw.get(), count * kFileInfoSize) < 0) {
        UPDATE_LogPrint("Read image file failed.\n");
        return {};
    }
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char entry[kFileInfoSize];
        memcpy(entry, raw.get() + i * kFileInfoSize, kFileInfoSize);
        entries[i] = DecodeFileInfo(entry);
    }
    return FileTable(std::move(entries), count);
}

int UPDATE_GetBinFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName) {
    HeapBuffer<unsigned char> buf = HeapBuffer<unsigned char>::Zeroed(kCopyBufSize);
    if (!buf) {
        UPDATE_Print("malloc head memery failed!");
        return kNoMemory;
    }
    UniqueFd in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        UPDATE_LogPrint("Get Binfile: %s failed\n", EscapeControls(pszBinFile).c_str());
        return kOpenFailed;
    }
    // Offsets are signed 32-bit in the format; a larger one is a bad seek.
    if (FileOffset > static_cast<uint32_t>(kMaxPackageSize) ||
        lseek(in.get(), static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
        UPDATE_LogPrint("lseek image file failed. BinFile:%s\n", EscapeControls(pszBinFile).c_str());
        return kSeekFailed;
    }
    // A fresh file: whatever another process put at the name (a link to
    // somewhere else, a FIFO) is removed, not written through.
    UniqueFd out(OpenFreshFile(pszUnpackFileName, 0777));
    if (!out.ok()) {
        UPDATE_LogPrint("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return kOpenFailed;
    }
    uint32_t wanted = FileLength;
    while (wanted > 0) {
        ssize_t n = ReadFull(in.get(), buf.get(), kCopyBufSize);
        if (n < 0) {
            UPDATE_LogPrint("read bin file fail\n");
            return kReadFailed;
        }
        if (n == 0) {
            // The package ended first: the output is shorter.
            break;
        }
        size_t chunk = static_cast<size_t>(n) < wanted ? static_cast<size_t>(n) : wanted;
        if (WriteFull(out.get(), buf.get(), chunk) != 0) {
            UPDATE_LogPrint("write new file fail\n");
            return kWriteFailed;
        }
        wanted -= static_cast<uint32_t>(chunk);
    }
    return 0;
}

int UPDATE_UnpackUpdate(const UPDATE_FILE_INFO_S& updater, const char* pszBinFile) {
    const std::string outPath = CurrentSystem().Path(kUnpackedUpdater);
    UPDATE_LogOnly("replace update ......\n");
    // Length and offset are logged as signed, so values from 2^31 up show as negative numbers.
    UPDATE_LogOnly("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                   EscapeControls(updater.FileName).c_str(), static_cast<int>(updater.FileLength),
                   static_cast<int>(updater.FileOffset), EscapeControls(pszBinFile).c_str());
    int ret =
        UPDATE_GetBinFile(pszBinFile, updater.FileOffset, updater.FileLength, outPath.c_str());
    if (ret != 0) {
        UPDATE_LogOnly("unpack update to %s failed.\n", outPath.c_str());
    }
    return ret;
}

int UPDATE_GetPackageDir(const char* pszBinFile, PackageDir* dir) {
    const char* hit = strstr(pszBinFile, kPackageFileName);
    if (hit == nullptr) {
        UPDATE_LogPrint("update invalid bin file %s (no %s).\n", EscapeControls(pszBinFile).c_str(), kPackageFileName);
        return kFailed;
    }
    const size_t prefix = static_cast<size_t>(hit - pszBinFile);
    if (prefix > PackageDir::kCapacity) {
        UPDATE_LogPrint("update invalid bin file %s (unexpected size %u, max %u).\n", EscapeControls(pszBinFile).c_str(),
                        static_cast<unsigned>(prefix),
                        static_cast<unsigned>(PackageDir::kCapacity));
        return kFailed;
    }
    if (prefix == 0) {
        dir->Assign(".");
    } else {
        dir->Assign(std::string_view(pszBinFile, prefix));
    }
    return 0;
}

int UPDATE_DelEncryptFlag(const char* pszBinFile) {
    UniqueFd fd(open(pszBinFile, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        return kFailed;
    }
    char head[kHeadSize] = {};
    if (pread(fd.get(), head, sizeof head, kHeadOffset) < 0) {
        return kFailed;
    }
    const size_t len = BlockTextLength(head, sizeof head);
    const char* last = static_cast<const char*>(memrchr(head, '$', len));
    if (last == nullptr) {
        return kFailed;
    }
    const char* before =
        static_cast<const char*>(memrchr(head, '$', static_cast<size_t>(last - head)));
    if (before == nullptr) {
        return kFailed;
    }
    static constexpr size_t kClearLen = 16;
    const size_t start = static_cast<size_t>(before - head) + 1;
    // The cut stays inside the head block: the compatibility list follows it.
    const size_t clear = kHeadSize - start < kClearLen ? kHeadSize - start : kClearLen;
    static constexpr char kZeros[kClearLen] = {};
    ssize_t n = pwrite(fd.get(), kZeros, clear, static_cast<off_t>(kHeadOffset + start));
    if (n != static_cast<ssize_t>(clear)) {
        return kFailed;
    }
    return 0;
}

void UPDATE_SplitDecryptParts(const UPDATE_FILE_INFO_S& entry,
                              UPDATE_FILE_INFO_S (&pieces)[kDecryptPieces]) {
    // The decryption stage's own split, as table entries.
    static_assert(kDecryptPieces == kProgramParts);
    SubImageRegion parts[kProgramParts];
    SplitDecryptParts(SubImageRegion{entry.FileName, entry.FileLength, entry.FileOffset}, parts);
    for (int i = 0; i < kDecryptPieces; ++i) {
        UPDATE_FILE_INFO_S& piece = pieces[i];
        // Resetting leaves FlashOffset and Reserved zero in the pieces. entry must not be an
        // element of pieces, or its name would be wiped here before the copy.
        piece = UPDATE_FILE_INFO_S{};
        memcpy(piece.FileName, entry.FileName, sizeof piece.FileName);
        piece.FileName[kFileNameSize - 1] = '\0';
        piece.FileOffset = parts[i].FileOffset;
        piece.FileLength = parts[i].FileLength;
    }
}
