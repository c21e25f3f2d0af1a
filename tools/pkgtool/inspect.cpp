/*
 * Reads a package and reports on it without changing it, for three commands. InfoMain and
 * VerifyMain both load the fixed part into a FixedPart and decode head, table and signature block
 * from that copy; VerifyMain and DigestMain also open the package again for a CRC or digest
 * computed from the file. InfoMain describes damaged content and still exits with success, whereas
 * VerifyMain turns it into a failing status. A count read from the file has to be tested against
 * kMaxSubImages before it is used to walk the table.
 */
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/decrypt_stage.h"
#include "crypto/format.h"
#include "flash/layout.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "pkgtool.h"

namespace {

// The fixed part of a package as read from the file.
struct FixedPart {
    // Zeroed first, so whatever a short file does not supply reads as zero.
    unsigned char bytes[kDataOffset] = {};
    int64_t fileSize = 0;
    // The raw value from the file, meaningful only with hasCount set; it can be any 32-bit number
    // until a caller tests it.
    uint32_t count = 0;
    bool hasCount = false;
};

// Fails only when the file cannot be opened or read. A file shorter than the fixed part is
// accepted, and hasCount tells whether it reached the table count.
bool ReadFixedPart(const char* cmd, const std::string& path, FixedPart* p) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        ToolError(cmd, "cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    ssize_t n = ReadFull(fd.get(), p->bytes, sizeof p->bytes);
    if (n < 0) {
        ToolError(cmd, "cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    p->fileSize = st.st_size;
    // Promises the four count bytes only. Table entries behind them may still be cut off and then
    // read as zero.
    p->hasCount = n >= static_cast<ssize_t>(kCountOffset + 4);
    if (p->hasCount) {
        const unsigned char* c = p->bytes + kCountOffset;
        // Low byte first. The casts come before the shifts because a byte of 128 or more moved up
        // by 24 would not fit a signed int.
        p->count = static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
                   static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24;
    }
    return true;
}

std::string HeadText(const FixedPart& p) {
    const char* head = reinterpret_cast<const char*>(p.bytes + kHeadOffset);
    return std::string(head, BlockTextLength(head, kHeadSize));
}

// What devices decrypt of a package marked encrypted, and whether they would
// refuse it.
void PrintEncryptedLayout(const FixedPart& p) {
    // The indexes of the parts come from the profile; without one the section is left out and the
    // rest of the report stands.
    if (SelectBoardProfile() != 0) {
        return;
    }
    const BoardProfile& profile = ActiveProfile();
    const struct {
        const char* what;
        int index;
    } parts[] = {{"boot loader", profile.Slots[kSlotUboot].ItemIndex},
                 {"kernel", profile.Slots[kSlotKernel].ItemIndex},
                 {"program", profile.Slots[kSlotProgram].ItemIndex}};
    printf("encrypted layout (one byte in %u, whole groups of %u bytes):\n", kSampleStride,
           kGroupSpan);
    for (const auto& part : parts) {
        // The negative test comes first, since the cast would turn -1 into a huge number. The
        // caller has already limited count to kMaxSubImages, which keeps the table copy below
        // inside bytes.
        if (part.index < 0 || static_cast<uint32_t>(part.index) >= p.count) {
            printf("  %-5d  %-12s missing (refused by devices)\n", part.index, part.what);
            continue;
        }
        unsigned char raw[kFileInfoSize];
        memcpy(raw, p.bytes + kTableOffset + static_cast<size_t>(part.index) * kFileInfoSize,
               sizeof raw);
        const UPDATE_FILE_INFO_S e = DecodeFileInfo(raw);
        if (e.FileLength == 0) {
            printf("  %-5d  %-12s empty (refused by devices)\n", part.index, part.what);
            continue;
        }
        // Rounds down: 1000 bytes are 3 groups of 272, and the remaining 184 are reported as
        // plain.
        const uint32_t groups = e.FileLength / kGroupSpan;
        std::string text = std::to_string(groups) + " groups";
        if (part.index == profile.Slots[kSlotProgram].ItemIndex) {
            SubImageRegion pieces[kProgramParts];
            // The program is decrypted in several parts, so the groups of each part are listed as
            // well.
            SplitDecryptParts(SubImageRegion{e.FileName, e.FileLength, e.FileOffset}, pieces);
            text += " in parts of";
            for (int i = 0; i < kProgramParts; ++i) {
                // With four parts the joints are a space, two commas and an "and".
                text += (i == 0 ? " " : (i + 1 == kProgramParts ? " and " : ", ")) +
                        std::to_string(pieces[i].FileLength / kGroupSpan);
            }
        }
        text += ", " + std::to_string(e.FileLength % kGroupSpan) + " bytes after them plain";
        // With fewer groups than parts, some part would have no group to decrypt. This applies to
        // the program alone.
        const bool refused =
            part.index == profile.Slots[kSlotProgram].ItemIndex && groups < kProgramParts;
        printf("  %-5d  %-12s %s%s\n", part.index, part.what, text.c_str(),
               refused ? " (refused by devices)" : "");
    }
}

// Writes the high half of each byte first, so 0x3A becomes 3a.
std::string Hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Parses "COMMAND [--opt FILE] PACKAGE"; one optional file option.
bool ParsePackageArgs(const char* cmd, int argc, char** argv, const char* optName,
                      std::string* optValue, std::string* package, bool* help) {
    // Not static, because the first row takes its name from the caller.
    const option kOptions[] = {
        {optName, required_argument, nullptr, 'x'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    // Without an option name the table starts at its second row. A null name in the first row
    // would end the table there and hide --help.
    for (int c; (c = getopt_long(argc, argv, "", optName != nullptr ? kOptions : kOptions + 1,
                                 nullptr)) != -1;) {
        switch (c) {
            case 'x': *optValue = optarg; break;
            case 'h': *help = true; return true;
            default:
                ToolError(cmd, "bad option or missing value: %s", argv[optind - 1]);
                return false;
        }
    }
    // getopt_long has moved the operands behind the options, so what is left from optind on must
    // be the package alone.
    if (argc - optind != 1) {
        ToolError(cmd, "exactly one package file is expected");
        return false;
    }
    *package = argv[optind];
    return true;
}

}  // namespace

int InfoMain(int argc, char** argv) {
    const char* cmd = "info";
    std::string package;
    std::string unused;
    bool help = false;
    // Help and a bad command line share this branch; help alone decides between stdout with
    // success and stderr with the usage status.
    if (!ParsePackageArgs(cmd, argc, argv, nullptr, &unused, &package, &help) || help) {
        fprintf(help ? stdout : stderr,
                "usage: pkgtool info PACKAGE\n\n"
                "Shows the head fields, the compatibility list, whether the package is signed\n"
                "and the sub-image table. The key text is not shown.\n");
        return help ? kExitOk : kExitUsage;
    }
    FixedPart p;
    if (!ReadFixedPart(cmd, package, &p)) {
        return kExitFailed;
    }
    const std::string head = HeadText(p);
    const HeadFields f = ParseHead(reinterpret_cast<const char*>(p.bytes + kHeadOffset));
    printf("package: %s (%lld bytes)\n", package.c_str(), static_cast<long long>(p.fileSize));
    printf("head fields: %d\n", f.FieldCount);
    printf("  inner version:  %s\n", f.InnerVersion.c_str());
    printf("  field 1:        %s\n", f.Field1.c_str());
    printf("  public version: %s\n", f.PubVersion.c_str());
    // The CRC is field 3 counted from 0, so it exists only from four fields on. VerifyMain applies
    // the same rule.
    printf("  data CRC:       %s\n", f.FieldCount > 3 ? f.HeadCrcText.c_str() : "(absent, reads 0)");
    // Encryption keys are derived from this text, so only its length is printed.
    printf("  key text:       %zu characters (not shown)\n", f.KeyText.Length());
    printf("  marker:         %s\n",
           f.Marker == kEncryptedMarker ? "ECI (sub-images encrypted)"
                                        : (f.Marker.Empty() ? "(none, plain)" : f.Marker.c_str()));

    const char* list = reinterpret_cast<const char*>(p.bytes + kCompatOffset);
    std::string rest(list, BlockTextLength(list, kCompatSize));
    std::string entries;
    int n = 0;
    // Runs at least once, so an empty list shows as one empty entry. For A$B the first pass takes
    // A and erases it with its separator; the second finds no separator, takes B and stops.
    for (;;) {
        size_t sep = rest.find('$');
        ++n;
        // n counts from 1, so the first entry marked is the one after kCompatMaxEntries.
        entries += "  " + std::to_string(n) + "  " + rest.substr(0, sep) +
                   (n > kCompatMaxEntries ? "  (never examined)" : "") + "\n";
        if (sep == std::string::npos) {
            break;
        }
        rest.erase(0, sep + 1);
    }
    printf("compatibility list: %d entries\n%s", n, entries.c_str());

    bool signedBlock = false;
    for (size_t i = 0; i < kSigBlockSize; ++i) {
        // One non-zero byte is enough to call the block present. Whether the signature is valid is
        // left to VerifyMain.
        signedBlock = signedBlock || p.bytes[kSigBlockOffset + i] != 0;
    }
    printf("signature block: %s\n", signedBlock ? "present" : "empty (not signed)");

    if (!p.hasCount) {
        printf("sub-images: none (the package ends before the table)\n");
        return kExitOk;
    }
    printf("sub-images: %u%s\n", p.count,
           p.count == 0 || p.count > kMaxSubImages ? " (refused by devices)" : "");
    // Leaves before the loop below, which would otherwise copy entries from beyond the table.
    if (p.count == 0 || p.count > kMaxSubImages) {
        return kExitOk;
    }
    printf("  index  length      offset      flash-offset  name\n");
    for (uint32_t i = 0; i < p.count; ++i) {
        unsigned char raw[kFileInfoSize];
        memcpy(raw, p.bytes + kTableOffset + i * kFileInfoSize, sizeof raw);
        const UPDATE_FILE_INFO_S e = DecodeFileInfo(raw);
        // Added in 64 bits, as two 32-bit values could wrap: offset 4294967295 plus length 1 would
        // give 0. An image ending exactly at the file size is in order.
        const int64_t end = static_cast<int64_t>(e.FileOffset) + e.FileLength;
        printf("  %-5u  %-10u  %-10u  0x%08x    %s%s\n", i, e.FileLength, e.FileOffset,
               e.FlashOffset, e.FileName, end > p.fileSize ? "  (runs past the end)" : "");
    }
    // Stands behind the count test above, on which PrintEncryptedLayout relies.
    if (f.Marker == kEncryptedMarker) {
        PrintEncryptedLayout(p);
    }
    return kExitOk;
}

// A failed table or CRC check is remembered in ok and the next check still runs, so one call shows
// as much as possible. The signature comes last and returns directly.
int VerifyMain(int argc, char** argv) {
    const char* cmd = "verify";
    std::string package;
    std::string pubKey;
    bool help = false;
    if (!ParsePackageArgs(cmd, argc, argv, "public", &pubKey, &package, &help) || help) {
        fprintf(help ? stdout : stderr,
                "usage: pkgtool verify [--public KEYFILE] PACKAGE\n\n"
                "Checks what a device checks: the sub-image table, the data-area CRC against\n"
                "head field 3 and, with the device's public key file, the signature.\n"
                "Exit status 0 when every check passed, 1 otherwise.\n");
        return help ? kExitOk : kExitUsage;
    }
    FixedPart p;
    if (!ReadFixedPart(cmd, package, &p)) {
        return kExitFailed;
    }
    bool ok = true;
    // If both size and count are out of range, the message names only the size.
    if (p.hasCount && p.count >= 1 && p.count <= kMaxSubImages && p.fileSize <= kMaxPackageSize) {
        printf("table: ok (%u entries)\n", p.count);
    } else {
        printf("table: FAILED (%s)\n", p.fileSize > kMaxPackageSize ? "package of 2 GiB or more"
                                                                   : "count missing, 0 or above 14");
        ok = false;
    }

    const HeadFields f = ParseHead(reinterpret_cast<const char*>(p.bytes + kHeadOffset));
    // A head without a CRC field is compared as 0, so it passes only when the data area also
    // yields 0.
    const uint32_t headCrc = f.FieldCount > 3 ? HeadCrcValue(f.HeadCrcText.c_str()) : 0;
    UniqueFd fd(open(package.c_str(), O_RDONLY | O_CLOEXEC));
    uint32_t crc = 0;
    // The CRC is computed from the file itself, since the FixedPart copy ends where the data area
    // begins.
    if (!fd.ok() || UPDATE_CountCrc(fd.get(), &crc) != 0) {
        printf("crc: FAILED (cannot be computed)\n");
        ok = false;
    } else if (crc != headCrc) {
        printf("crc: FAILED (head %u, data %u)\n", headCrc, crc);
        ok = false;
    } else {
        printf("crc: ok (%u)\n", crc);
    }
    fd.Reset();

    // Without a key the signature is skipped and does not count as a failure; table and CRC alone
    // decide the status.
    if (pubKey.empty()) {
        printf("signature: not checked (no --public key file)\n");
        return ok ? kExitOk : kExitFailed;
    }
    uint8_t digSig[kDigSigBufSize] = {};
    // Opens the signature block with the public key, which leaves the digest that was signed in
    // digSig. The next step compares it with the package's own digest.
    if (rsa_decrypt(p.bytes + kSigBlockOffset, digSig, pubKey.c_str()) != 0) {
        printf("signature: FAILED (the block does not open with %s)\n", pubKey.c_str());
        return kExitFailed;
    }
    if (UPDATE_CheckDigSig(package.c_str(), digSig) != 0) {
        printf("signature: FAILED (signed digest %s differs from the package's)\n",
               Hex(digSig, kDigestSize).c_str());
        return kExitFailed;
    }
    printf("signature: ok\n");
    // A good signature does not outweigh an earlier table or CRC failure.
    return ok ? kExitOk : kExitFailed;
}

int DigestMain(int argc, char** argv) {
    const char* cmd = "digest";
    std::string package;
    std::string raw;
    bool help = false;
    if (!ParsePackageArgs(cmd, argc, argv, "raw", &raw, &package, &help) || help) {
        fprintf(help ? stdout : stderr,
                "usage: pkgtool digest [--raw FILE] PACKAGE\n\n"
                "Prints the 32-byte package digest (signature block taken as zeros) in\n"
                "hexadecimal; --raw also writes its bytes to FILE, e.g. for signing it\n"
                "elsewhere with PKCS#1 v1.5 padding and no digest-info.\n");
        return help ? kExitOk : kExitUsage;
    }
    UniqueFd fd(open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        ToolError(cmd, "cannot open %s: %s", package.c_str(), strerror(errno));
        return kExitFailed;
    }
    PackageDigest d;
    // Because the signature block counts as zeros, the digest is the same before and after
    // signing, and a signature made elsewhere can be added later.
    if (UPDATE_CountSha256(fd.get(), d, SigBlock::Blank) != 0) {
        ToolError(cmd, "cannot compute the digest of %s", package.c_str());
        return kExitFailed;
    }
    if (!raw.empty()) {
        UniqueFd out(open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // Returns before anything is printed, so a digest on stdout means that the raw file was
        // written too.
        if (!out.ok() || WriteFull(out.get(), d, sizeof d) != 0) {
            ToolError(cmd, "cannot write %s: %s", raw.c_str(), strerror(errno));
            return kExitFailed;
        }
    }
    printf("%s\n", Hex(d, sizeof d).c_str());
    return kExitOk;
}
