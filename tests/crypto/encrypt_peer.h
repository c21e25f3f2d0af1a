// Test support of the decryption tests: the encrypting side of the package
// format (Mbed TLS's AES-256 encryption under the working keys the device
// derives), and a test program that is also the aes_decrypt tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/format.h"

// Encrypts the whole blocks (stride 0) or whole 16-stride groups of
// data[start, start + len) in place, advancing key once per block.
void EncryptRegion(std::string& data, size_t start, size_t len, uint32_t stride, WorkingKey& key);

// The 64 bytes of a key factor as text.
std::string FactorBytes(const KeyFactor& factor);

// Makes /tmp/busybox start this test program (through the emulator in a
// cross build), so the decryption stage's jobs run the tool below.
void InstallSelfAsDecryptTool();

// main of such a test program: "PROGRAM aes_decrypt ..." is the tool, any
// other command line runs the tests. With kToolCmdlineRecord naming a file
// in the environment, each tool process appends its /proc/self/cmdline
// there as "LENGTH:BYTES".
int DecryptToolOrTestsMain(int argc, char** argv);
inline constexpr char kToolCmdlineRecord[] = "DECRYPT_TEST_CMDLINES";

// The command lines such a record holds, their words NUL-separated.
std::vector<std::string> RecordedCmdlines(const std::string& record);
