// The package digest and its RSA signature: a 32-byte digest built from the
// SHA-256 of consecutive 256 KiB chunks of the package (signature block taken
// as zeros), signed with PKCS#1 v1.5 signature padding and no digest-info.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

inline constexpr size_t kDigestSize = 32;
// DigSig lives in a zero-filled buffer one byte longer than the digest.
inline constexpr size_t kDigSigBufSize = 33;

// The two constants of the digest, shared by the updater and the package
// tool: every accumulator byte starts at the seed, and each chunk digest byte
// is mixed in as (d + addend) mod 256.
inline constexpr uint8_t kDigestSeed = 0x5A;
inline constexpr uint8_t kDigestAddend = 0xA7;

inline constexpr char kPubKeyPath[] = "/.pub_key";

// Whether the device holds its public key (kPubKeyPath, through the system
// seam): the key's presence switches the signature check on.
[[nodiscard]] bool DeviceHasKey();

// What a device without kPubKeyPath does with a package: by default it
// installs it unchecked (the key file switches the signature check on); a
// build for devices that must never run an unsigned package refuses it
// (UPDATE_REQUIRE_SIGNATURE), so a lost key file cannot open the device.
enum class UnsignedPackages {
    Accepted,
    Refused,
};
#ifndef UPDATE_REQUIRE_SIGNATURE
#error "UPDATE_REQUIRE_SIGNATURE is set by the build for every target"
#elif UPDATE_REQUIRE_SIGNATURE
inline constexpr UnsignedPackages kUnsignedPackages = UnsignedPackages::Refused;
#else
inline constexpr UnsignedPackages kUnsignedPackages = UnsignedPackages::Accepted;
#endif

// Returns 0 when keyPath exists or unsigned packages are accepted, else
// kSignatureMismatch after logging and printing why the package is refused.
[[nodiscard]] int CheckKeyRequired(const char* keyPath, UnsignedPackages policy);
// RSA moduli of 128 to 4096 bits: the signature fits the 512-byte block.
inline constexpr size_t kMinKeyBytes = 16;
inline constexpr size_t kMaxKeyBytes = 512;

using PackageDigest = uint8_t[kDigestSize];

// Mixes one chunk digest into the accumulator.
void MixChunkDigest(PackageDigest& acc, const uint8_t (&chunkDigest)[kDigestSize]);

enum class SigBlock {
    AsRead,  // digest the bytes as they are in the file
    Blank,   // take the signature block (1536..2047) as zeros
};

// One region of the package written to Fd (from its current offset) as a
// digest reads it: the bytes that passed a check are the bytes kept, whatever
// happens to the package afterwards.
struct RegionCopy {
    uint32_t Offset = 0;
    uint32_t Length = 0;
    int Fd = -1;
    uint64_t Copied = 0;  // bytes of the region written so far
    bool Failed = false;  // a write failed
};

// Digest of the open package from offset 0. The file is never written; copy
// (if given) receives its region as read, before any blanking.
// Returns 0 (result set) or -1 (no memory, seek, read, 2 GiB or more).
[[nodiscard]] int UPDATE_CountSha256(int fd, PackageDigest& result,
                                     SigBlock sigBlock = SigBlock::AsRead,
                                     RegionCopy* copy = nullptr);

// Compares DigSig with the digest of the package, its signature block taken
// as zeros in memory (the file stays unchanged and may be read-only); copy as
// for UPDATE_CountSha256.
// Returns 0 (equal), kFailed (different or not computable), kOpenFailed.
[[nodiscard]] int UPDATE_CheckDigSig(const char* pszBinFile, const uint8_t* DigSig,
                                     RegionCopy* copy = nullptr);

// Extracts DigSig (32 bytes) from a 512-byte signature block with the public
// key in keyPath (the device's is kPubKeyPath). Returns 0, or -1 after its
// message (key file, key size, padding other than a type-1 block with exactly
// 32 payload bytes).
[[nodiscard]] int rsa_decrypt(const uint8_t* sigBlock, uint8_t* DigSig, const char* keyPath);
