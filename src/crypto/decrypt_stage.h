// The decryption stage of an update: decrypts the boot loader, kernel and
// program sub-images of an encrypted package in place, in six aes_decrypt
// processes at once (the program in four parts). The keys reach the tool
// processes only through the key-factor file, which exists while they run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/text.h"
#include "crypto/format.h"

inline constexpr char kKeyFactorPath[] = "/var/tmp/update_keyfac";
// The updater's own copy, which holds the aes_decrypt tool.
inline constexpr char kDecryptToolProgram[] = "/tmp/busybox";

inline constexpr int kDecryptJobs = 6;
inline constexpr int kProgramParts = 4;
inline constexpr size_t kRecordNameSize = 128;
inline constexpr size_t kKeyRecordSize = kRecordNameSize + kKeyFactorSize;
static_assert(kKeyRecordSize == 192);

// What the stage uses of one sub-image table entry.
struct SubImageRegion {
    const char* FileName = nullptr;  // the entry's 128-byte, NUL-padded name field
    uint32_t FileLength = 0;
    uint32_t FileOffset = 0;
};

// One aes_decrypt process: a whole sub-image or a part of the program.
struct DecryptJob {
    const char* Package = nullptr;
    char FileName[kRecordNameSize] = {};  // the record name's source: the entry's name
    uint32_t FileLength = 0;
    uint32_t FileOffset = 0;
    FixedText<33> KeyFile;
    uint32_t KeyOffset = 0;  // of the key factor in the key-factor file
    int Result = 0;          // the tool run's status
};

// Cuts a sub-image into four consecutive parts of whole 272-byte groups, the
// first ones taking one group more; bytes past the last whole group belong
// to none.
void SplitDecryptParts(const SubImageRegion& entry, SubImageRegion (&parts)[kProgramParts]);

// Appends the four program part records to the key-factor file fd: part 0
// with the key buffer, part p with the working key after the whole groups of
// parts 0..p-1, then 32 zero bytes. Returns 0, or kFailed after a short write.
[[nodiscard]] int WriteProgramKeyFactors(int fd, const KeyFactor& keyBuffer,
                                         const DecryptJob* const (&parts)[kProgramParts]);

// Removes the key-factor file where it lies (CurrentSystem().Path): one that
// a run left behind when it was killed, lost its power or was given up by
// its supervision while the jobs ran. Called where no stage of this device
// can be decrypting. Returns 0 (removed or absent) or kFailed (reported).
int RemoveKeyFactorFile();

// Formats the tool command of a job. Returns 0, or kFailed when it does not fit.
[[nodiscard]] int FormatDecryptCommand(const DecryptJob& job, CommandBuf& cmd);

// Decrypts the package's boot loader, kernel and program sub-images (their
// table indexes from the active board profile) under keys derived from the
// key seed text. Refuses, before anything is written, a table without the
// three in that order, with one of them empty, or a program of fewer than
// four groups. Returns 0 when every job succeeded; kFailed (refused,
// key-factor file, a failed job: after all jobs ended) or a thread-start
// error code (positive, from pthread_create).
[[nodiscard]] int DecryptPackage(const char* package, std::span<const SubImageRegion> table,
                                 const char* keySeed);
