// Encryption of sub-images in the layout devices decrypt: one byte in 17,
// whole groups of 16 strides, each group one AES-256 block under the
// working key advanced once per group. Devices only decrypt; this host
// tool is the one place that encrypts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/format.h"

// Chunks of a sub-image handed to the encryptor hold whole groups.
inline constexpr size_t kEncryptChunkSize = size_t{kGroupSpan} * 963;

class GroupEncryptor {
public:
    // Starts a sub-image under the key the device folds from the key buffer.
    explicit GroupEncryptor(const KeyFactor& keyBuffer);
    ~GroupEncryptor();
    GroupEncryptor(const GroupEncryptor&) = delete;
    GroupEncryptor& operator=(const GroupEncryptor&) = delete;

    // Encrypts the whole groups of a chunk that starts on a group boundary;
    // the bytes after the last whole group stay plain. Returns false when
    // the cipher fails.
    [[nodiscard]] bool Chunk(uint8_t* data, size_t len);

private:
    WorkingKey key_;
};
