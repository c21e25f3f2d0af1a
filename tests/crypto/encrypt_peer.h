// The encrypting side of the package format, for tests: Mbed TLS's AES-256
// encryption under the working keys the device derives, over the whole
// blocks (stride 0) or whole 16-stride groups of a region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/format.h"

// Encrypts data[start, start + len) in place, advancing key once per block.
void EncryptRegion(std::string& data, size_t start, size_t len, uint32_t stride, WorkingKey& key);

// Random bytes of a fixed seed.
std::string RandomBytes(size_t n, uint32_t seed);

// The 64-byte text of a key factor.
std::string FactorBytes(const KeyFactor& factor);
