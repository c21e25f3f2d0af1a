// SHA-256 of a buffer, as the package digest needs it: one call per chunk.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSha256Size = 32;

// Computes the SHA-256 digest of len bytes into out. Uses the processor's
// SHA instructions when it has them (x86 SHA extensions; on 32-bit Arm the
// Armv8 SHA-2 instructions, as the kernel reports them), a portable C
// computation otherwise; all give the same digest.
void Sha256(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// The portable computation alone.
void Sha256Portable(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// Mbed TLS's computation: the reference the others are checked against.
void Sha256Mbed(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// The instruction-set computation alone. Returns false (out untouched) when
// this processor or build has no such path.
[[nodiscard]] bool Sha256Accelerated(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// Name of the computation Sha256() uses here: "x86-sha", "arm-sha2" or
// "portable".
const char* Sha256Backend();
