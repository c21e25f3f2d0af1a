// Signing a package digest through a PKCS#11 token: the private key stays in
// the token, which applies the PKCS#1 v1.5 signature padding itself.
#pragma once

#include <string>

#include "package/signature.h"

// Signs digest with the RSA private key that the PKCS#11 URI names (RFC 7512;
// module-path, pin-value and pin-source taken from its query). Returns false
// after an error message; sig receives the modulus length in bytes.
[[nodiscard]] bool Pkcs11Sign(const char* command, const std::string& uri,
                              const PackageDigest& digest, std::string* sig);
