/*
 * Encrypts test packages the way the decryption stage expects to find them, and lets a test
 * program stand in for the tool that the stage starts. A small script at the tool's path starts
 * this same executable again, and its main then chooses between tool and tests by the first
 * argument. When asked through the environment, each tool process first appends its own command
 * line to a file, which the test reads back afterwards.
 */
#include "encrypt_peer.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "crypto/aes_decrypt.h"
#include "crypto/decrypt_stage.h"
#include "testkit/files.h"

void EncryptRegion(std::string& data, size_t start, size_t len, uint32_t stride, WorkingKey& key) {
    // With stride 17 a group spans 17 * 16 = 272 bytes, of which only 16 sampled bytes are
    // encrypted.
    const size_t span = stride == 0 ? kAesBlockSize : size_t{stride} * kGroupSamples;
    size_t at[kGroupSamples];
    for (uint32_t j = 0; j < kGroupSamples; ++j) {
        at[j] = stride == 0 ? j : static_cast<size_t>(SamplePosition(j, stride));
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // A rest shorter than one span stays plain: 3000 bytes hold 11 groups of 272, and the last 8
    // bytes are not touched.
    for (size_t pos = start; pos + span <= start + len; pos += span) {
        unsigned char block[kAesBlockSize];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            block[j] = static_cast<unsigned char>(data[pos + at[j]]);
        }
        // The step comes before the use, so the key passed in never encrypts a block itself, and
        // the caller gets back the key of the last block.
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
        // The command line as /proc shows it while the tool runs.
        if (const char* record = getenv(kToolCmdlineRecord)) {
            const std::string cmdline = testkit::ReadFile("/proc/self/cmdline");
            FILE* f = fopen(record, "ae");
            if (f != nullptr) {
                fprintf(f, "%zu:", cmdline.size());
                fwrite(cmdline.data(), 1, cmdline.size(), f);
                fclose(f);
            }
        }
        // Shifted by one so that the tool sees its own name as argv[0]. A process status keeps
        // only eight bits.
        return AesDecryptMain(argc - 1, argv + 1) & 0xff;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

std::vector<std::string> RecordedCmdlines(const std::string& record) {
    const std::string text = testkit::ReadFile(record);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) {
            break;
        }
        // The length in front tells where a record ends, so its NULs and colons need no escaping.
        const size_t len = std::stoul(text.substr(at, colon - at));
        lines.push_back(text.substr(colon + 1, len));
        at = colon + 1 + len;
    }
    return lines;
}
