// pkgtool sign: puts a signature made elsewhere (offline, or by a PKCS#11
// token that keeps the key) into a package, once it opens with the device's
// public key file to the package's digest.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "pkcs11_signer.h"
#include "pkgtool.h"

namespace {

constexpr const char* kCmd = "sign";

void Usage(FILE* out) {
    fprintf(out,
            "usage: pkgtool sign PACKAGE --signature FILE --public KEYFILE\n"
            "       pkgtool sign PACKAGE --pkcs11 URI --public KEYFILE\n\n"
            "Puts a signature into the signature block of PACKAGE, made e.g. by\n"
            "pkgtool create --unsigned, without the private key at hand. --signature\n"
            "takes the raw signature bytes made elsewhere over the digest that\n"
            "pkgtool digest --raw writes (PKCS#1 v1.5 padding, no digest-info, e.g.\n"
            "openssl pkeyutl -sign). --pkcs11 signs through a PKCS#11 token with the\n"
            "private key the URI names (RFC 7512: pkcs11:token=...;object=...;\n"
            "module-path and pin-value or pin-source as query attributes; without\n"
            "module-path the system's registered modules are searched); the key\n"
            "never leaves the token. Either way the signature must open with the\n"
            "device's public key file KEYFILE to the package's digest, or the package\n"
            "is left unchanged and the exit status is 1.\n");
}

struct SignArgs {
    std::string package;
    std::string signature;
    std::string pkcs11;
    std::string pub;
};

bool ParseArgs(int argc, char** argv, SignArgs* a, bool* help) {
    static const option kOptions[] = {
        {"signature", required_argument, nullptr, 's'},
        {"pkcs11", required_argument, nullptr, 'k'},
        {"public", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 's': a->signature = optarg; break;
            case 'k': a->pkcs11 = optarg; break;
            case 'p': a->pub = optarg; break;
            case 'h': *help = true; return true;
            default:
                ToolError(kCmd, "bad option or missing value: %s", argv[optind - 1]);
                return false;
        }
    }
    if (argc - optind != 1) {
        ToolError(kCmd, "exactly one package file is expected");
        return false;
    }
    a->package = argv[optind];
    if (a->signature.empty() == a->pkcs11.empty()) {
        ToolError(kCmd, "give either --signature or --pkcs11");
        return false;
    }
    if (a->pub.empty()) {
        ToolError(kCmd, "--public is required: the signature is checked before it is stored");
        return false;
    }
    return true;
}

bool ReadSignatureFile(const std::string& path, std::string* sig) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        ToolError(kCmd, "cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[kSigBlockSize + 1];
    const ssize_t n = ReadFull(fd.get(), buf, sizeof buf);
    if (n < 0) {
        ToolError(kCmd, "cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    sig->assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

int SignMain(int argc, char** argv) {
    SignArgs a;
    bool help = false;
    if (!ParseArgs(argc, argv, &a, &help)) {
        Usage(stderr);
        return kExitUsage;
    }
    if (help) {
        Usage(stdout);
        return kExitOk;
    }
    UniqueFd fd(open(a.package.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        ToolError(kCmd, "cannot open %s: %s", a.package.c_str(), strerror(errno));
        return kExitFailed;
    }
    PackageDigest digest;
    if (UPDATE_CountSha256(fd.get(), digest, SigBlock::Blank) != 0) {
        ToolError(kCmd, "cannot compute the digest of %s", a.package.c_str());
        return kExitFailed;
    }
    std::string sig;
    if (!a.signature.empty()) {
        if (!ReadSignatureFile(a.signature, &sig)) {
            return kExitFailed;
        }
    } else if (!Pkcs11Sign(kCmd, a.pkcs11, digest, &sig)) {
        return kExitFailed;
    }
    if (sig.empty() || sig.size() > kSigBlockSize) {
        ToolError(kCmd, "a signature of %zu bytes does not fit the %zu-byte signature block",
                  sig.size(), kSigBlockSize);
        return kExitFailed;
    }
    // The block as a device reads it: the signature, the rest zero. It must
    // open with the device's own code to this package's digest.
    uint8_t block[kSigBlockSize] = {};
    memcpy(block, sig.data(), sig.size());
    uint8_t digSig[kDigSigBufSize] = {};
    if (rsa_decrypt(block, digSig, a.pub.c_str()) != 0) {
        ToolError(kCmd, "the signature does not open with %s; %s left unchanged", a.pub.c_str(),
                  a.package.c_str());
        return kExitFailed;
    }
    if (memcmp(digSig, digest, kDigestSize) != 0) {
        ToolError(kCmd, "the signature is not over this package's digest; %s left unchanged",
                  a.package.c_str());
        return kExitFailed;
    }
    if (pwrite(fd.get(), block, sizeof block, kSigBlockOffset) != static_cast<ssize_t>(sizeof block) ||
        fsync(fd.get()) != 0) {
        ToolError(kCmd, "cannot write the signature block of %s: %s", a.package.c_str(),
                  strerror(errno));
        return kExitFailed;
    }
    printf("signed %s with a %zu-bit signature\n", a.package.c_str(), sig.size() * 8);
    return kExitOk;
}
