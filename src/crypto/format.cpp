/*
 * Derives working keys from a seed text and places the samples within their strides, by byte
 * arithmetic without shared state.
 */
#include "crypto/format.h"

#include <cstring>

namespace {

constexpr uint8_t RotateLeft(uint8_t b, unsigned n) {
    // Both masks keep the shift counts in 0..7; sample 15 asks for 45, which acts as 5.
    n &= 7;
    return static_cast<uint8_t>((b << n) | (b >> ((8 - n) & 7)));
}

}  // namespace

void BuildKeyBuffer(std::string_view seed, KeyFactor& out) {
    memset(out, kKeyFiller, kKeyFactorSize);
    memcpy(out, seed.data(), seed.size() < kKeyFactorSize ? seed.size() : kKeyFactorSize);
}

void FoldKeyFactor(const KeyFactor& factor, WorkingKey& out) {
    for (size_t i = 0; i < kAes256KeySize; ++i) {
        out[i] = static_cast<uint8_t>(factor[i] ^ factor[kKeyFactorSize - 1 - i]);
    }
}

void AdvanceWorkingKey(WorkingKey& key) {
    uint8_t before = key[kAes256KeySize - 1];
    for (size_t t = 0; t < kAes256KeySize; ++t) {
        key[t] ^= RotateLeft(before, 1);
        before = key[t];
    }
}

void AdvanceWorkingKeyBy(WorkingKey& key, uint64_t times) {
    for (uint64_t n = times % kAdvancePeriod; n > 0; --n) {
        AdvanceWorkingKey(key);
    }
}

uint32_t SampleOffset(uint32_t j, uint32_t stride) {
    if (j == 0 || stride == 0) {
        return 0;
    }
    // For j = 1 and stride 17, 0xa7 rotated by 3 is 0x3d, and 61 % 17 = 10.
    return RotateLeft(kSampleSeed, 3 * j) % stride;
}
