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

// The computation without SHA instructions: the round loop in C, with the
// message schedule in SSE2 on x86-64 ("portable-sse2"), in C elsewhere
// ("portable").
void Sha256Portable(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// The plain C computation alone, schedule and all: what Sha256Portable runs
// where the build has no SSE2.
void Sha256PlainC(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// Name of the form Sha256Portable takes in this build: "portable-sse2" or
// "portable".
const char* Sha256PortableForm();

// Mbed TLS's computation: the reference the others are checked against.
void Sha256Mbed(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// The instruction-set computation alone. Returns false (out untouched) when
// this processor or build has no such path.
[[nodiscard]] bool Sha256Accelerated(const void* data, size_t len, uint8_t (&out)[kSha256Size]);

// Name of the computation Sha256() uses here: "x86-sha", "arm-sha2", or
// Sha256PortableForm() where the processor has no SHA instructions.
const char* Sha256Backend();
