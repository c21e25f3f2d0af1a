// The boot loader's environment block and its backup: whether a boot loader
// update needs them rewritten, and the rewrite with the CRC over the block
// size of the package's boot loader generation.
#pragma once

#include <cstddef>
#include <cstdint>

struct RunValues;

// Block sizes of the two boot loader generations.
inline constexpr uint32_t kEnvSizeOld = 0x80000;
inline constexpr uint32_t kEnvSizeNew = 0x20000;
// Each working buffer holds the larger block.
inline constexpr size_t kEnvBufferSize = kEnvSizeOld;
// The stored CRC in front of the data.
inline constexpr size_t kEnvCrcBytes = 4;

inline constexpr char kEnvDevice[] = "/dev/mtd2";
inline constexpr char kBakEnvDevice[] = "/dev/mtd7";

// The block size for a package public version: the new size from main
// number 22 with P number 15 on (characters 4-5 and 7-8 as two-character
// texts), the old size below.
uint32_t EnvBlockSize(const char* pubVersion);

// CRC-32 (IEEE, as zlib computes it) of the data area of a block of size bytes.
uint32_t EnvBlockCrc(const uint8_t* block, uint32_t size);

// What the decision rests on.
struct EnvFacts {
    const char* InstalledInner;  // inner version of the installed software
    const char* PubVersion;      // public version of the package
    const char* UbootRevision;   // "Unknown" when unreadable
    const char* BoardType;       // "Unknown" when unreadable
};

// Returns 1 when the blocks must be rewritten for these facts (and logs and
// prints why), else 0.
[[nodiscard]] int EnvUpdateNeeded(const EnvFacts& facts);

// EnvUpdateNeeded for this device and the package of the run (its values).
[[nodiscard]] int NeedEnvUpdate(const RunValues& run);
// NeedEnvUpdate read as what it answers: true when the blocks must be
// rewritten.
[[nodiscard]] inline bool EnvUpdateIsNeeded(const RunValues& run) {
    return NeedEnvUpdate(run) == 1;
}

// Rewrites both blocks with the CRC over size bytes, one partition at a
// time: both are read whole first; the environment is erased, written and
// read back before the backup is touched, so a valid block survives a cut
// at any moment. Returns 0, -1, or the failing seek's or erase's result.
[[nodiscard]] int RewriteEnvBlocks(uint32_t size);

// RewriteEnvBlocks with the block size of the package of the run.
[[nodiscard]] int UpdateEnvCrc(const RunValues& run);
