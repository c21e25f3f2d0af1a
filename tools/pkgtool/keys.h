// Key files of the package tool.
#pragma once

#include <string>

#include "crypto/mbed.h"
#include "package/signature.h"

// Loads an RSA private key (PEM or DER, PKCS#1 or PKCS#8, unencrypted) whose
// modulus fits the signature block. Returns false after an error message.
[[nodiscard]] bool LoadSigningKey(const char* command, const std::string& path, MbedPk* pk);

// Writes the device's public key file: "N = <hex>" and "E = <hex>" lines.
// Returns false after an error message.
[[nodiscard]] bool WritePublicKeyFile(const char* command, mbedtls_rsa_context* rsa,
                                      const std::string& path);

// Signs the digest: PKCS#1 v1.5 signature padding around the 32 raw bytes,
// no digest-info. out receives the modulus length in bytes.
[[nodiscard]] bool SignDigest(const char* command, mbedtls_rsa_context* rsa,
                              const PackageDigest& digest, std::string* out);
