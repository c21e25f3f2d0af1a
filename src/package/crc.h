// CRC-32/MPEG-2 of the package data area (polynomial 0x04C11DB7, most
// significant bit first, register starts at 0xFFFFFFFF, no final xor).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

inline constexpr uint32_t kCrcInit = 0xFFFFFFFFu;

// Advances the register over len bytes; splitting the bytes over several
// calls gives the same result as one call.
uint32_t Crc32Mpeg2Update(uint32_t reg, const void* data, size_t len);

// The forms Crc32Mpeg2Update chooses from, each giving the same register.
// One byte per step: the definition, the reference for the others.
uint32_t Crc32Mpeg2Bytewise(uint32_t reg, const void* data, size_t len);
// Table slicing, 8 or 16 bytes per step (8 or 16 KiB of tables).
uint32_t Crc32Mpeg2Slice8(uint32_t reg, const void* data, size_t len);
uint32_t Crc32Mpeg2Slice16(uint32_t reg, const void* data, size_t len);
// Four interleaved lanes of words, brought together at the end (4 KiB of
// tables for the lanes, 4 KiB for the end).
uint32_t Crc32Mpeg2Braid(uint32_t reg, const void* data, size_t len);
// Carry-less multiply folding; returns false (reg untouched) when this
// processor or build has no such instruction.
[[nodiscard]] bool Crc32Mpeg2Clmul(uint32_t* reg, const void* data, size_t len);

// Name of the form Crc32Mpeg2Update uses here: "clmul-fold" where the
// processor has a carry-less multiply, "braid-4" elsewhere.
const char* Crc32Mpeg2Form();

// CRC of everything from offset 4096 to the end of the open package.
// Returns 0 (crc set), kNoMemory, kSeekFailed, kReadFailed (also for 2 GiB
// or more).
[[nodiscard]] int UPDATE_CountCrc(int fd, uint32_t* crc);

// Compares the data-area CRC with the head's. Returns 0 (equal), kFailed
// (different or not computable), kOpenFailed.
[[nodiscard]] int UPDATE_CheckCrc(uint32_t headCrc, const char* pszBinFile);
