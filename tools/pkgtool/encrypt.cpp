/*
 * Encrypts sub-image chunks in place: the sampled bytes of a group are gathered into one AES
 * block, encrypted and put back where they were. The working key lives on between Chunk calls, so
 * one object serves one sub-image and takes its chunks in file order.
 */
#include "encrypt.h"

#include <mbedtls/aes.h>

#include <cstring>

GroupEncryptor::GroupEncryptor(const KeyFactor& keyBuffer) { FoldKeyFactor(keyBuffer, key_); }

GroupEncryptor::~GroupEncryptor() { explicit_bzero(key_, sizeof key_); }

bool GroupEncryptor::Chunk(uint8_t* data, size_t len) {
    uint32_t at[kGroupSamples];
    for (uint32_t j = 0; j < kGroupSamples; ++j) {
        at[j] = static_cast<uint32_t>(SamplePosition(j, kSampleStride));
    }
    bool ok = true;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // With groups of 272 bytes, a chunk of 600 has two groups and 56 bytes left untouched.
    for (size_t g = 0; ok && g + kGroupSpan <= len; g += kGroupSpan) {
        uint8_t block[kAesBlockSize];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            block[j] = data[g + at[j]];
        }
        // Advancing comes before use, so even the first group runs under an advanced key.
        AdvanceWorkingKey(key_);
        ok = mbedtls_aes_setkey_enc(&ctx, key_, 256) == 0 &&
             mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block, block) == 0;
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            data[g + at[j]] = block[j];
        }
    }
    mbedtls_aes_free(&ctx);
    return ok;
}
