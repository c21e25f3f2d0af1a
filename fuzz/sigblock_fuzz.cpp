// The signature block and the public key file: the key text as a device
// holds it (two hexadecimal lines, labels allowed), then the 512-byte block
// of a package. The key's size limits, the public operation and the payload
// check all see outside bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "package/package.h"
#include "package/signature.h"

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: two bytes of key text length, the key text, the block.
    if (size < 2) {
        return 0;
    }
    const size_t keyLen = std::min<size_t>(size - 2, static_cast<size_t>(data[0]) << 8 | data[1]);
    fuzz::MemoryFile key(data + 2, keyLen);
    uint8_t* block = static_cast<uint8_t*>(calloc(kSigBlockSize, 1));
    FUZZ_CHECK(block != nullptr);
    memcpy(block, data + 2 + keyLen, std::min(kSigBlockSize, size - 2 - keyLen));
    // The caller's buffer: exactly its size, its last byte the terminator.
    uint8_t* digSig = static_cast<uint8_t*>(calloc(kDigSigBufSize, 1));
    FUZZ_CHECK(digSig != nullptr);

    const int ret = rsa_decrypt(block, digSig, key.Path());
    FUZZ_CHECK(ret == 0 || ret == -1);
    FUZZ_CHECK(digSig[kDigestSize] == 0);
    if (ret != 0) {
        for (size_t i = 0; i < kDigSigBufSize; ++i) {
            FUZZ_CHECK(digSig[i] == 0);
        }
    }
    free(digSig);
    free(block);
    return 0;
}
