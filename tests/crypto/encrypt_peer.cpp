#include "encrypt_peer.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <random>

void EncryptRegion(std::string& data, size_t start, size_t len, uint32_t stride, WorkingKey& key) {
    const size_t span = stride == 0 ? kAesBlockSize : size_t{stride} * kGroupSamples;
    for (size_t pos = start; pos + span <= start + len; pos += span) {
        unsigned char block[kAesBlockSize];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            block[j] = static_cast<unsigned char>(data[pos + (stride == 0 ? j : SamplePosition(j, stride))]);
        }
        AdvanceWorkingKey(key);
        mbedtls_aes_context ctx;
        mbedtls_aes_init(&ctx);
        EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key, 256), 0);
        EXPECT_EQ(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block, block), 0);
        mbedtls_aes_free(&ctx);
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            data[pos + (stride == 0 ? j : SamplePosition(j, stride))] = static_cast<char>(block[j]);
        }
    }
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

std::string FactorBytes(const KeyFactor& factor) {
    return std::string(reinterpret_cast<const char*>(factor), kKeyFactorSize);
}
