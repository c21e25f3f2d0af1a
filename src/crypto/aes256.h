// AES-256 decryption of single 16-byte blocks without an expanded key table:
// the round keys are regenerated backwards from the last two round keys while
// a block is decrypted, and the only tables are the two 256-byte S-boxes. No
// block mode, IV or padding.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Owned by the caller (a tool keeps it on its stack).
struct AesContext {
    // Scratch for the round keys while one block is decrypted.
    uint8_t Work[kAes256KeySize];
    // The key as given to Aes256Init.
    uint8_t Key[kAes256KeySize];
    // Words 56 to 63 of the expanded key (round keys 14 and 13), kept row by
    // row as the cipher works on them.
    uint8_t Final[kAes256KeySize];
};

// Prepares ctx for decryption under key (seven forward expansion steps).
void Aes256Init(AesContext* ctx, const uint8_t (&key)[kAes256KeySize]);

// Replaces block by its AES-256 decryption. ctx must have been prepared by
// Aes256Init; it serves any number of blocks under that key.
void Aes256DecryptBlock(AesContext* ctx, uint8_t (&block)[kAesBlockSize]);

// Sets the whole context to zero, so no key stays in memory.
void Aes256Clear(AesContext* ctx);
