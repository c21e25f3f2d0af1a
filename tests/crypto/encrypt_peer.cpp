#include "encrypt_peer.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <filesystem>

#include "crypto/aes_decrypt.h"
#include "crypto/decrypt_stage.h"
#include "testkit/files.h"

void EncryptRegion(std::string& data, size_t start, size_t len, uint32_t stride, WorkingKey& key) {
    const size_t span = stride == 0 ? kAesBlockSize : size_t{stride} * kGroupSamples;
    size_t at[kGroupSamples];
    for (uint32_t j = 0; j < kGroupSamples; ++j) {
        at[j] = stride == 0 ? j : static_cast<size_t>(SamplePosition(j, stride));
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    for (size_t pos = start; pos + span <= start + len; pos += span) {
        unsigned char block[kAesBlockSize];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            block[j] = static_cast<unsigned char>(data[pos + at[j]]);
        }
        AdvanceWorkingKey(key);
        EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key, 256), 0);
        EXPECT_EQ(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block, block), 0);
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            data[pos + at[j]] = static_cast<char>(block[j]);
        }
    }
    mbedtls_aes_free(&ctx);
}

std::string FactorBytes(const KeyFactor& factor) {
    return std::string(reinterpret_cast<const char*>(factor), kKeyFactorSize);
}

void InstallSelfAsDecryptTool() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    testkit::WriteFile(kDecryptToolProgram,
                       std::string("#!/bin/sh\nexec ") + DECRYPT_TEST_EMULATOR + " '" + self +
                           "' \"$@\"\n",
                       0755);
}

int DecryptToolOrTestsMain(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "aes_decrypt") == 0) {
        return AesDecryptMain(argc - 1, argv + 1) & 0xff;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
