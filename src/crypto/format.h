// The encryption format of the product's packages, as far as both the
// device (aes_decrypt, the decryption stage) and the package tool that
// encrypts need it. Every value here is defined once for both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/aes256.h"

// One key factor: 64 bytes, folded into a 32-byte working key.
inline constexpr size_t kKeyFactorSize = 64;
using KeyFactor = uint8_t[kKeyFactorSize];
using WorkingKey = uint8_t[kAes256KeySize];

// Bytes of the key buffer that the key seed text does not cover.
inline constexpr uint8_t kKeyFiller = 0x5c;

// Start value of the sample-position generator of every group.
inline constexpr uint8_t kSampleSeed = 0xa7;

// The stride the decryption stage uses: one byte in 17 is encrypted.
inline constexpr uint32_t kSampleStride = 17;
// Samples (strides) per group: one AES block.
inline constexpr uint32_t kGroupSamples = kAesBlockSize;
// A whole group of the stage's stride: the unit of the encrypted layout.
inline constexpr uint32_t kGroupSpan = kSampleStride * kGroupSamples;
static_assert(kGroupSpan == 272);

// The key buffer: the filler, with the seed text's characters (at most 64,
// no terminator) over its start.
void BuildKeyBuffer(std::string_view seed, KeyFactor& out);

// Working key byte i = factor byte i XOR factor byte 63 - i.
void FoldKeyFactor(const KeyFactor& factor, WorkingKey& out);

// Advances the working key before each whole block: byte t ^= byte t-1
// rotated left by one, t ascending, byte 31 standing in for byte -1.
void AdvanceWorkingKey(WorkingKey& key);

// The advance is a linear map on the key's 256 bits whose 1023rd power is
// the identity: after 1023 advances every key is back where it started.
inline constexpr uint32_t kAdvancePeriod = 1023;

// AdvanceWorkingKey applied `times` times, in at most kAdvancePeriod - 1
// steps: the stage's keys for the later program parts stand for hundreds of
// thousands of blocks.
void AdvanceWorkingKeyBy(WorkingKey& key, uint64_t times);

// Offset of sample j (0..15) of a group within its stride of `stride` bytes:
// 0 for the first sample, then the seed rotated left by 3 bits per sample,
// modulo the stride.
uint32_t SampleOffset(uint32_t j, uint32_t stride);

// Position of sample j relative to the group start.
inline uint64_t SamplePosition(uint32_t j, uint32_t stride) {
    return static_cast<uint64_t>(j) * stride + SampleOffset(j, stride);
}
