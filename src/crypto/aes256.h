// AES-256 decryption of single 16-byte blocks, each usually under a key of
// its own. Where the processor has AES instructions (AES-NI on x86, the Armv8
// AES instructions on 32-bit Arm, as the kernel reports them) they compute the
// block; elsewhere a portable cipher with lookup tables does. No block mode,
// IV or padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Owned by the caller (a tool keeps it on its stack).
struct AesContext {
    // The round keys in the order a block uses them: round key 14, then 13
    // to 1 through InvMixColumns, then round key 0.
    alignas(16) uint8_t Rounds[15][kAesBlockSize];
};

// Prepares ctx for decryption under key (seven key expansion steps).
void Aes256Init(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]);

// Replaces block by its AES-256 decryption. ctx must have been prepared by
// Aes256Init; it serves any number of blocks under that key.
void Aes256DecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]);

// One computation of the cipher; all give the same blocks.
struct Aes256Path {
    // "aes-ni", "arm-aes" or "portable".
    const char* Name;
    // Whether this processor can run it.
    bool (*Available)();
    void (*Init)(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]);
    void (*DecryptBlock)(AesContext* ctx, uint8_t (&block)[kAesBlockSize]);
};

// Every computation this build has, the portable one first.
std::span<const Aes256Path> Aes256Paths();

// Name of the computation Aes256Init and Aes256DecryptBlock use here.
const char* Aes256Backend();

// Sets the whole context to zero, so no key stays in memory.
void Aes256Clear(AesContext* ctx);
