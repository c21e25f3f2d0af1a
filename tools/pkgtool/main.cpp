#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pkgtool.h"

namespace {

// The release of the updater whose packages the tool makes.
constexpr char kVersion[] = "2.01";

struct ToolCommand {
    const char* name;
    int (*entry)(int argc, char** argv);
    const char* summary;
};

constexpr ToolCommand kCommands[] = {
    {.name = "keygen", .entry = KeygenMain,
     .summary = "make an RSA key pair: private key (PEM) and the device's public key file"},
    {.name = "pubkey", .entry = PubkeyMain,
     .summary = "write the device's public key file for an existing private key"},
    {.name = "create", .entry = CreateMain,
     .summary = "build a package from sub-images, with its CRC and signature"},
    {.name = "info", .entry = InfoMain,
     .summary = "show head fields, compatibility list and sub-image table"},
    {.name = "verify", .entry = VerifyMain,
     .summary = "check the CRC and, with a public key file, the signature"},
    {.name = "digest", .entry = DigestMain,
     .summary = "print the package digest that the signature covers"},
    {.name = "sign", .entry = SignMain,
     .summary = "put a signature made offline or by a PKCS#11 token into a package"},
};

void PrintHelp(FILE* out) {
    fprintf(out,
            "usage: pkgtool COMMAND [OPTIONS]\n"
            "       pkgtool COMMAND --help\n"
            "       pkgtool --version\n\n"
            "Builds and checks firmware packages for the updater.\n\ncommands:\n");
    for (const ToolCommand& c : kCommands) {
        fprintf(out, "  %-8s %s\n", c.name, c.summary);
    }
}

}  // namespace

// Adds the newline itself, so callers leave it out of fmt.
void ToolError(const char* command, const char* fmt, ...) {
    fprintf(stderr, "pkgtool: %s: ", command);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    const char* name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
        PrintHelp(stdout);
        return kExitOk;
    }
    if (strcmp(name, "--version") == 0) {
        printf("pkgtool %s\n", kVersion);
        return kExitOk;
    }
    for (const ToolCommand& c : kCommands) {
        if (strcmp(name, c.name) == 0) {
            // The command sees itself as argv[0].
            return c.entry(argc - 1, argv + 1);
        }
    }
    fprintf(stderr, "pkgtool: unknown command '%s'\n", name);
    PrintHelp(stderr);
    return kExitUsage;
}
