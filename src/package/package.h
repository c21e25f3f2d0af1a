// The firmware package file: fixed head blocks, the sub-image table and the
// data area, and the operations that read sub-images out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/heap_buffer.h"
#include "common/result.h"
#include "common/text.h"
#include "crypto/format.h"

// Byte layout of a package (all integers unsigned 32-bit little-endian).
inline constexpr size_t kHeadOffset = 0;
inline constexpr size_t kHeadSize = 256;
inline constexpr size_t kCompatOffset = 256;
inline constexpr size_t kCompatSize = 1280;
inline constexpr size_t kSigBlockOffset = 1536;
inline constexpr size_t kSigBlockSize = 512;
inline constexpr size_t kCountOffset = 2048;
inline constexpr size_t kTableOffset = 2052;
inline constexpr size_t kDataOffset = 4096;
// Room for 14 entries between the count and the data area.
inline constexpr uint32_t kMaxSubImages = 14;

// Streaming buffer of the copy, CRC and digest loops.
inline constexpr size_t kCopyBufSize = 262144;

inline constexpr char kPackageFileName[] = "Program.bin";
inline constexpr char kDownloadPackage[] = "/tmp/Program.bin";
inline constexpr char kUnpackedUpdater[] = "/tmp/busybox";

inline constexpr size_t kFileNameSize = 128;
inline constexpr size_t kFileInfoSize = 144;

// One sub-image entry of the table, as decoded from the file.
struct UPDATE_FILE_INFO_S {
    char FileName[kFileNameSize];  // NUL-padded; the last byte is always NUL
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint32_t Reserved;
};
static_assert(sizeof(UPDATE_FILE_INFO_S) == kFileInfoSize);

// The table of a package with the sub-image count its file gave: always
// kMaxSubImages entries, those past the count zero, so an index taken from a
// board profile never reads past it. The count travels with the entries, so
// the two cannot disagree.
class FileTable {
public:
    FileTable() = default;
    FileTable(HeapBuffer<UPDATE_FILE_INFO_S> entries, uint32_t count)
        : entries_(std::move(entries)), count_(entries_ ? count : 0) {}

    explicit operator bool() const { return entries_.ok(); }
    UPDATE_FILE_INFO_S& operator[](size_t i) const { return entries_[i]; }
    // The sub-image count of the package (the decryption stage's entry
    // count); 0 for no table.
    uint32_t Count() const { return count_; }
    // Frees the entries now.
    void Reset() {
        entries_.Reset();
        count_ = 0;
    }

private:
    HeapBuffer<UPDATE_FILE_INFO_S> entries_;
    uint32_t count_ = 0;
};

// The entry at a table index; an index outside the table gives an empty entry.
const UPDATE_FILE_INFO_S& SubImageAt(const FileTable& table, int index);

// Decodes / encodes one 144-byte table entry.
UPDATE_FILE_INFO_S DecodeFileInfo(const unsigned char (&raw)[kFileInfoSize]);
void EncodeFileInfo(const UPDATE_FILE_INFO_S& info, unsigned char (&raw)[kFileInfoSize]);

// Reads the sub-image table. Returns the table, or null after its message
// (package unreadable, count 0 or above 14, package of 2 GiB or more).
[[nodiscard]] FileTable UPDATE_GetFileStruct(const char* pszBinFile);

// Copies FileLength bytes from FileOffset into a new file (mode 0777) made
// afresh: whatever lay at the output path is removed first, never followed.
// Returns 0, kNoMemory, kOpenFailed, kSeekFailed, kReadFailed, kWriteFailed.
[[nodiscard]] int UPDATE_GetBinFile(const char* pszBinFile, uint32_t FileOffset,
                                    uint32_t FileLength, const char* pszUnpackFileName);

// Copies the updater sub-image to kUnpackedUpdater (where CurrentSystem().Path()
// puts it). Returns the UPDATE_GetBinFile result.
[[nodiscard]] int UPDATE_UnpackUpdate(const UPDATE_FILE_INFO_S& updater, const char* pszBinFile);

using PackageDir = FixedText<512>;
// The directory part of a path containing "Program.bin" ("." when the path
// starts with it). Returns 0, or -1 (no "Program.bin", prefix over 511).
[[nodiscard]] int UPDATE_GetPackageDir(const char* pszBinFile, PackageDir* dir);

// Zeroes the head from the start of its second-to-last field, removing the
// key text and the encryption marker. Returns 0, or -1 (file, or fewer than
// two "$" in the head).
[[nodiscard]] int UPDATE_DelEncryptFlag(const char* pszBinFile);

// Decryption unit: the pieces are whole multiples of it (the format's
// group of 16 strides).
inline constexpr uint32_t kDecryptUnit = kGroupSpan;
inline constexpr int kDecryptPieces = 4;
// Cuts one sub-image into four consecutive pieces of whole units, the first
// ones taking one unit more; bytes past the last whole unit are in none.
void UPDATE_SplitDecryptParts(const UPDATE_FILE_INFO_S& entry,
                              UPDATE_FILE_INFO_S (&pieces)[kDecryptPieces]);

// Length of a text held in a fixed block: a text without a NUL inside the
// block reads as cut at the block's end.
inline size_t BlockTextLength(const char* block, size_t blockSize) {
    return strnlen(block, blockSize);
}
