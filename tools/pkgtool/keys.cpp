/*
 * Makes, loads and converts RSA keys for the package tool, and signs package digests with them.
 * The keygen command generates a pair in memory, writes the private key as PEM and then the public
 * key file; the pubkey command loads an existing private key and shares that last step through
 * WritePublicKeyFile. Both kinds of output file are opened by CreateNew, which refuses an existing
 * path. LoadSigningKey has to succeed before the RSA context of a loaded key is used, because the
 * type and size checks are made there.
 */
#include "keys.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"
#include "common/unique_file.h"
#include "package/file_io.h"
#include "pkgtool.h"

namespace {

// These limits apply to generated keys only; LoadSigningKey also takes smaller existing keys. The
// upper one is 512 bytes, the largest modulus that fits the signature block.
constexpr unsigned kMinGenBits = 1024;
constexpr unsigned kMaxGenBits = 4096;

// Creates a file that must not exist yet; keys are never overwritten.
UniqueFile CreateNew(const char* command, const std::string& path, mode_t mode) {
    // O_EXCL makes the existence test and the creation one atomic step, so a file that appears
    // after KeygenMain's access() test still stops the command.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.ok()) {
        ToolError(command, "cannot create %s: %s", path.c_str(), strerror(errno));
        return UniqueFile();
    }
    // If fdopen fails, fd keeps the descriptor and the caller gets an empty UniqueFile.
    UniqueFile f(fdopen(fd.get(), "w"));
    if (f) {
        // The stream owns the descriptor now.
        (void)fd.Release();
    }
    return f;
}

void KeygenUsage(FILE* out) {
    fprintf(out,
            "usage: pkgtool keygen --private FILE --public FILE [--bits N] [--exponent E]\n\n"
            "Makes an RSA key pair. The private key is written as PEM (mode 0600); the\n"
            "public key file is what the device reads as /.pub_key. Neither file may\n"
            "exist yet. N is 1024 to 4096 (default 2048), E odd (default 65537).\n");
}

void PubkeyUsage(FILE* out) {
    fprintf(out,
            "usage: pkgtool pubkey --private FILE --public FILE\n\n"
            "Writes the device's public key file (/.pub_key) for an RSA private key\n"
            "(PEM or DER). The public key file may not exist yet.\n");
}

}  // namespace

// Parsing comes first because type and length can only be asked of a parsed key. After a failed
// check pk may already hold the rejected key, so callers must go by the result.
bool LoadSigningKey(const char* command, const std::string& path, MbedPk* pk) {
    // With a null password, an encrypted key file is an error here.
    int ret = mbedtls_pk_parse_keyfile(pk->get(), path.c_str(), nullptr);
    if (ret != 0) {
        ToolError(command, "cannot read private key %s: %s", path.c_str(),
                  MbedErrorText(ret).c_str());
        return false;
    }
    // PubkeyMain passes the result of mbedtls_pk_rsa() on, which is meaningful only for a key of
    // this type.
    if (mbedtls_pk_get_type(pk->get()) != MBEDTLS_PK_RSA) {
        ToolError(command, "%s is not an RSA key", path.c_str());
        return false;
    }
    // The accepted range is 344 to 4096 bits, both included: (32 + 11) * 8 at the bottom and 512 *
    // 8 at the top.
    const size_t bits = mbedtls_pk_get_bitlen(pk->get());
    if (bits > kMaxKeyBytes * 8) {
        ToolError(command, "%s: a %zu-bit key does not fit the 512-byte signature block",
                  path.c_str(), bits);
        return false;
    }
    // PKCS#1 v1.5 needs 11 bytes besides the 32-byte digest.
    if (bits < (kDigestSize + 11) * 8) {
        ToolError(command, "%s: a %zu-bit key is too small to sign a digest", path.c_str(), bits);
        return false;
    }
    return true;
}

// Needs only the public half of the context: P, Q and D are passed as null and so are not
// exported. The export precedes CreateNew, so a key that cannot be exported leaves no file behind.
bool WritePublicKeyFile(const char* command, mbedtls_rsa_context* rsa, const std::string& path) {
    MbedMpi n;
    MbedMpi e;
    int ret = mbedtls_rsa_export(rsa, n.get(), nullptr, nullptr, nullptr, e.get());
    if (ret != 0) {
        ToolError(command, "cannot export the public key: %s", MbedErrorText(ret).c_str());
        return false;
    }
    UniqueFile f = CreateNew(command, path, 0644);
    if (!f) {
        return false;
    }
    // Two hex digits per byte, plus room for the sign and terminating nul that Mbed TLS allows
    // for. A 4096-bit N takes 1024 digits.
    char nHex[kMaxKeyBytes * 2 + 4];
    char eHex[kMaxKeyBytes * 2 + 4];
    size_t len = 0;
    // Whole bytes are written, so the exponent 65537 comes out as 010001. The length is required
    // by the call but not used, since both strings end in a nul.
    ret = mbedtls_mpi_write_string(n.get(), 16, nHex, sizeof nHex, &len);
    if (ret == 0) {
        ret = mbedtls_mpi_write_string(e.get(), 16, eHex, sizeof eHex, &len);
    }
    if (ret != 0) {
        ToolError(command, "cannot format the public key: %s", MbedErrorText(ret).c_str());
        return false;
    }
    // The stream is buffered, so a full disk may show up only at the flush; without it the error
    // would be lost when the file closes.
    if (fprintf(f.get(), "N = %s\nE = %s\n", nHex, eHex) < 0 || fflush(f.get()) != 0) {
        ToolError(command, "cannot write %s", path.c_str());
        return false;
    }
    return true;
}

// The key must be large enough for digest and padding, as LoadSigningKey ensures. For a 2048-bit
// key the signed block is 256 bytes: 00 01, then 221 bytes of FF, a 00 and the 32 digest bytes.
// out is changed only on success.
bool SignDigest(const char* command, mbedtls_rsa_context* rsa, const PackageDigest& digest,
                std::string* out) {
    // The v1.5 padding itself is not random; Mbed TLS uses the generator to blind the private key
    // operation.
    MbedRandom random;
    int ret = random.Seed("pkgtool sign");
    if (ret != 0) {
        ToolError(command, "no random source: %s", MbedErrorText(ret).c_str());
        return false;
    }
    // The signing call writes exactly one modulus length, so the buffer must have that size
    // beforehand.
    std::string sig(mbedtls_rsa_get_len(rsa), '\0');
    ret = mbedtls_rsa_pkcs1_sign(rsa, MbedRandom::Generate, random.State(), MBEDTLS_RSA_PRIVATE,
                                 MBEDTLS_MD_NONE, kDigestSize, digest,
                                 reinterpret_cast<unsigned char*>(sig.data()));
    if (ret != 0) {
        ToolError(command, "signing failed: %s", MbedErrorText(ret).c_str());
        return false;
    }
    *out = sig;
    return true;
}

int KeygenMain(int argc, char** argv) {
    // The letters are just return codes for the switch. The short option string is empty, so -k or
    // -p is rejected.
    static const option kOptions[] = {
        {"private", required_argument, nullptr, 'k'}, {"public", required_argument, nullptr, 'p'},
        {"bits", required_argument, nullptr, 'b'},    {"exponent", required_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    const char* cmd = "keygen";
    std::string privPath;
    std::string pubPath;
    uint64_t bits = 2048;
    uint64_t exponent = 65537;
    // Scanning starts after argv[0], the command name. getopt's own messages are off because the
    // default case reports errors through ToolError.
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'k': privPath = optarg; break;
            case 'p': pubPath = optarg; break;
            case 'b':
                // ParseNumber enforces the upper limit, and bits is compared with the lower one
                // only after a successful parse.
                if (!ParseNumber(optarg, kMaxGenBits, &bits) || bits < kMinGenBits) {
                    ToolError(cmd, "--bits must be %u to %u, not '%s'", kMinGenBits, kMaxGenBits,
                              optarg);
                    return kExitUsage;
                }
                break;
            case 'e':
                // The maximum is the largest 32-bit int, so the cast for mbedtls_rsa_gen_key keeps
                // the value. An even exponent has no inverse and could not give a private key.
                if (!ParseNumber(optarg, 0x7FFFFFFF, &exponent) || exponent < 3 ||
                    exponent % 2 == 0) {
                    ToolError(cmd, "--exponent must be an odd number of at least 3, not '%s'",
                              optarg);
                    return kExitUsage;
                }
                break;
            case 'h': KeygenUsage(stdout); return kExitOk;
            default:
                ToolError(cmd, "bad option or missing value: %s", argv[optind - 1]);
                KeygenUsage(stderr);
                return kExitUsage;
        }
    }
    // getopt_long moves stray arguments to the end, so optind stops short of argc if there are
    // any.
    if (privPath.empty() || pubPath.empty() || optind != argc) {
        ToolError(cmd, "--private and --public are required, and nothing else");
        KeygenUsage(stderr);
        return kExitUsage;
    }
    // Tests both paths before the slow generation, so an existing public key file is noticed
    // before a private key is written.
    if (access(privPath.c_str(), F_OK) == 0 || access(pubPath.c_str(), F_OK) == 0) {
        ToolError(cmd, "%s or %s exists already; keys are never overwritten", privPath.c_str(),
                  pubPath.c_str());
        return kExitFailed;
    }

    MbedRandom random;
    int ret = random.Seed("pkgtool keygen");
    MbedPk pk;
    // Each step runs only if the one before succeeded, and a single report below covers them all.
    // Setup must come first, as it creates the RSA context that the generator fills.
    if (ret == 0) {
        ret = mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    }
    if (ret == 0) {
        ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(*pk.get()), MbedRandom::Generate, random.State(),
                                  static_cast<unsigned>(bits), static_cast<int>(exponent));
    }
    if (ret != 0) {
        ToolError(cmd, "key generation failed: %s", MbedErrorText(ret).c_str());
        return kExitFailed;
    }
    std::string pem(16000, '\0');
    ret = mbedtls_pk_write_key_pem(pk.get(), reinterpret_cast<unsigned char*>(pem.data()),
                                   pem.size());
    if (ret != 0) {
        ToolError(cmd, "cannot encode the private key: %s", MbedErrorText(ret).c_str());
        return kExitFailed;
    }
    // The encoder ends its text with a nul; cutting there keeps the zero filling out of the file.
    pem.resize(strlen(pem.c_str()));
    {
        UniqueFile f = CreateNew(cmd, privPath, 0600);
        if (!f || fwrite(pem.data(), 1, pem.size(), f.get()) != pem.size() ||
            fflush(f.get()) != 0) {
            ToolError(cmd, "cannot write %s", privPath.c_str());
            return kExitFailed;
        }
    }
    // Wipes the PEM text once it is on file. Unlike memset, explicit_bzero is not optimized away
    // when the buffer is no longer read.
    explicit_bzero(pem.data(), pem.size());
    if (!WritePublicKeyFile(cmd, mbedtls_pk_rsa(*pk.get()), pubPath)) {
        return kExitFailed;
    }
    printf("wrote %s (%u-bit RSA private key) and %s (device public key)\n", privPath.c_str(),
           static_cast<unsigned>(bits), pubPath.c_str());
    return kExitOk;
}

int PubkeyMain(int argc, char** argv) {
    static const option kOptions[] = {
        {"private", required_argument, nullptr, 'k'},
        {"public", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char* cmd = "pubkey";
    std::string privPath;
    std::string pubPath;
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'k': privPath = optarg; break;
            case 'p': pubPath = optarg; break;
            case 'h': PubkeyUsage(stdout); return kExitOk;
            default:
                ToolError(cmd, "bad option or missing value: %s", argv[optind - 1]);
                PubkeyUsage(stderr);
                return kExitUsage;
        }
    }
    if (privPath.empty() || pubPath.empty() || optind != argc) {
        ToolError(cmd, "--private and --public are required, and nothing else");
        PubkeyUsage(stderr);
        return kExitUsage;
    }
    // The short circuit keeps the public key file from being created when the private key is
    // rejected.
    MbedPk pk;
    if (!LoadSigningKey(cmd, privPath, &pk) ||
        !WritePublicKeyFile(cmd, mbedtls_pk_rsa(*pk.get()), pubPath)) {
        return kExitFailed;
    }
    printf("wrote %s\n", pubPath.c_str());
    return kExitOk;
}
