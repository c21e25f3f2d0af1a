#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encrypt.h"
#include "flash/layout.h"
#include "keys.h"
#include "package/crc.h"
#include "package/file_io.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "package/ver_cmp.h"
#include "pkgtool.h"

namespace {

constexpr const char* kCmd = "create";

// The position in CreateArgs::slots is the table index. The flags tell an option that was not
// given from one given with a zero or empty value: --flash-offset 3=0 sets hasFlash although the
// offset stays 0.
struct ImageSlot {
    std::string path;
    std::string name;
    uint32_t flashOffset = 0;
    bool hasImage = false;
    bool hasName = false;
    bool hasFlash = false;
};

struct CreateArgs {
    std::string output;
    std::string inner;
    std::string field1;
    std::string pub;
    std::string keyText;
    std::string marker;
    std::vector<std::string> compat;
    ImageSlot slots[kMaxSubImages];
    std::string signKey;
    bool unsignedPackage = false;
    bool encrypt = false;
    // With encrypt: the boot loader, kernel and program indexes.
    int encrypted[3] = {-1, -1, -1};
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: pkgtool create --output FILE --inner TEXT --pub TEXT --compat BOARD...\n"
            "                      --image INDEX=FILE... [--flash-offset INDEX=OFFSET]...\n"
            "                      [--name INDEX=NAME]... [--field1 TEXT] [--key-text TEXT]\n"
            "                      [--marker TEXT] [--encrypt] [--sign-key PRIVATE.pem | --unsigned]\n\n"
            "Builds a package. The head reads INNER$FIELD1$PUB$CRC$KEYTEXT$MARKER, where CRC\n"
            "is the CRC-32/MPEG-2 of the data area, computed here. Each --image puts FILE at\n"
            "table index INDEX (0..13; the board profile gives the indexes: u-boot 0,\n"
            "configuration 2, kernel 3, program 4, updater 8, customization 10); the table\n"
            "count is the highest index plus one. --name sets the entry's name (default:\n"
            "the file's base name), --flash-offset its flash offset (default 0).\n"
            "--compat may be given up to 64 times (a board type each). With --sign-key the\n"
            "package is signed for devices holding the matching public key file; without it\n"
            "the signature block stays zero; --unsigned says so explicitly, for a package that\n"
            "pkgtool sign signs later with a key kept offline or in a token. --encrypt\n"
            "encrypts the boot loader, kernel and program sub-images (indexes 0, 3 and 4)\n"
            "as devices decrypt them: one byte in 17, in whole groups of 272 bytes, under\n"
            "keys derived from the head's inner version, public version and key text; it\n"
            "sets the marker ECI. CRC and signature cover the encrypted bytes. Without\n"
            "--encrypt, --marker ECI is only for sub-images that\n"
            "are already encrypted.\n");
}

// A '$' inside a value would shift every later field of the head, because the head is split at
// that character. The limit is inclusive, and an empty value passes.
bool CheckField(const char* option, const std::string& value, size_t limit) {
    if (value.find('$') != std::string::npos) {
        ToolError(kCmd, "%s may not contain '$'", option);
        return false;
    }
    if (value.size() > limit) {
        ToolError(kCmd, "%s is %zu characters; the device keeps at most %zu", option,
                  value.size(), limit);
        return false;
    }
    return true;
}

// Gives kernel.bin for out/kernel.bin, and the whole path when it has no slash.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseArgs(int argc, char** argv, CreateArgs* a, bool* help) {
    static const option kOptions[] = {
        {"output", required_argument, nullptr, 'o'},
        {"inner", required_argument, nullptr, 'i'},
        {"field1", required_argument, nullptr, '1'},
        {"pub", required_argument, nullptr, 'p'},
        {"key-text", required_argument, nullptr, 'k'},
        {"marker", required_argument, nullptr, 'm'},
        {"compat", required_argument, nullptr, 'c'},
        {"image", required_argument, nullptr, 'I'},
        {"name", required_argument, nullptr, 'n'},
        {"flash-offset", required_argument, nullptr, 'f'},
        {"sign-key", required_argument, nullptr, 's'},
        {"unsigned", no_argument, nullptr, 'u'},
        {"encrypt", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "o:", kOptions, nullptr)) != -1;) {
        int index = 0;
        std::string value;
        switch (c) {
            case 'o': a->output = optarg; break;
            case 'i': a->inner = optarg; break;
            case '1': a->field1 = optarg; break;
            case 'p': a->pub = optarg; break;
            case 'k': a->keyText = optarg; break;
            case 'm': a->marker = optarg; break;
            case 'c': a->compat.emplace_back(optarg); break;
            case 's': a->signKey = optarg; break;
            case 'u': a->unsignedPackage = true; break;
            case 'e': a->encrypt = true; break;
            case 'h': *help = true; return true;
            case 'I':
            case 'n':
            case 'f': {
                if (!ParseIndexed(optarg, &index, &value)) {
                    ToolError(kCmd, "'%s' is not INDEX=VALUE with INDEX 0..13", optarg);
                    return false;
                }
                ImageSlot& slot = a->slots[index];
                if (c == 'I') {
                    if (slot.hasImage) {
                        ToolError(kCmd, "image index %d given twice", index);
                        return false;
                    }
                    slot.hasImage = true;
                    slot.path = value;
                } else if (c == 'n') {
                    if (value.size() >= kFileNameSize) {
                        ToolError(kCmd, "name of index %d is longer than %zu characters", index,
                                  kFileNameSize - 1);
                        return false;
                    }
                    slot.hasName = true;
                    slot.name = value;
                } else {
                    uint64_t off = 0;
                    if (!ParseNumber(value, UINT32_MAX, &off)) {
                        ToolError(kCmd, "flash offset '%s' of index %d is not a 32-bit number",
                                  value.c_str(), index);
                        return false;
                    }
                    slot.hasFlash = true;
                    slot.flashOffset = static_cast<uint32_t>(off);
                }
                break;
            }
            default:
                ToolError(kCmd, "bad option or missing value: %s", argv[optind - 1]);
                return false;
        }
    }
    if (optind != argc) {
        ToolError(kCmd, "unexpected argument '%s'", argv[optind]);
        return false;
    }
    return true;
}

// Devices decrypt the boot loader, kernel and program sub-images of the
// board profile, and refuse a package where one is missing or empty or
// where the program has fewer than four groups (one per decryption part).
bool ValidateEncryption(CreateArgs* a) {
    // The table indexes come from the profile, so it has to be selected before ActiveProfile is
    // read.
    if (SelectBoardProfile() != 0) {
        ToolError(kCmd, "the board profile of the devices is missing");
        return false;
    }
    const BoardProfile& profile = ActiveProfile();
    const struct {
        const char* what;
        int index;
    } needed[] = {{"boot loader", profile.Slots[kSlotUboot].ItemIndex},
                  {"kernel", profile.Slots[kSlotKernel].ItemIndex},
                  {"program", profile.Slots[kSlotProgram].ItemIndex}};
    for (int i = 0; i < 3; ++i) {
        const int index = needed[i].index;
        // An index the table cannot hold becomes a null slot and is reported like a missing image,
        // without touching the array.
        const ImageSlot* slot = index >= 0 && index < static_cast<int>(kMaxSubImages)
                                    ? &a->slots[index]
                                    : nullptr;
        if (slot == nullptr || !slot->hasImage) {
            ToolError(kCmd, "--encrypt needs the %s image at index %d", needed[i].what, index);
            return false;
        }
        struct stat st {};
        // A file that cannot be examined passes here; AppendImage opens the same path later and
        // reports the error.
        if (stat(slot->path.c_str(), &st) == 0) {
            const int64_t size = st.st_size;
            if (size == 0) {
                ToolError(kCmd, "--encrypt: the %s image %s is empty; devices refuse it",
                          needed[i].what, slot->path.c_str());
                return false;
            }
            // With groups of 272 bytes this is 1088: a program image of 1087 bytes is refused, one
            // of 1088 accepted.
            const int64_t least = int64_t{kGroupSpan} * 4;
            // Row 2 of the table above is the program; the other two images only have to be
            // non-empty.
            if (i == 2 && size < least) {
                ToolError(kCmd,
                          "--encrypt: the program image holds %lld bytes; devices need at least "
                          "%lld (four groups of %u)",
                          static_cast<long long>(size), static_cast<long long>(least), kGroupSpan);
                return false;
            }
        }
        // WritePackage compares its loop index with these three values to pick the images to
        // encrypt.
        a->encrypted[i] = index;
    }
    return true;
}

bool Validate(CreateArgs* a) {
    if (a->output.empty() || a->inner.empty() || a->pub.empty()) {
        ToolError(kCmd, "--output, --inner and --pub are required");
        return false;
    }
    if (a->unsignedPackage && !a->signKey.empty()) {
        ToolError(kCmd, "--unsigned and --sign-key contradict each other");
        return false;
    }
    if (a->encrypt) {
        if (!a->marker.empty() && a->marker != kEncryptedMarker) {
            ToolError(kCmd, "--encrypt sets the marker %s; --marker %s contradicts it",
                      kEncryptedMarker, a->marker.c_str());
            return false;
        }
        a->marker = kEncryptedMarker;
    }
    if (!CheckField("--inner", a->inner, kInnerVersionChars) ||
        !CheckField("--field1", a->field1, kField1Chars) ||
        !CheckField("--pub", a->pub, kPubVersionChars) ||
        !CheckField("--key-text", a->keyText, kKeyTextChars) ||
        !CheckField("--marker", a->marker, kMarkerChars)) {
        return false;
    }
    // Five separators and at most ten CRC digits must fit with the NUL.
    const size_t headLen = a->inner.size() + a->field1.size() + a->pub.size() + 10 +
                           a->keyText.size() + a->marker.size() + 5;
    if (headLen > kHeadSize - 1) {
        ToolError(kCmd, "the head text would need %zu characters; it holds %zu", headLen,
                  kHeadSize - 1);
        return false;
    }
    if (a->compat.empty()) {
        ToolError(kCmd, "at least one --compat board type is required");
        return false;
    }
    if (a->compat.size() > static_cast<size_t>(kCompatMaxEntries)) {
        ToolError(kCmd, "%zu --compat entries; the device examines only the first %d",
                  a->compat.size(), kCompatMaxEntries);
        return false;
    }
    size_t listLen = 0;
    for (const std::string& e : a->compat) {
        if (e.empty() || e.find('$') != std::string::npos) {
            ToolError(kCmd, "--compat '%s' must be non-empty and without '$'", e.c_str());
            return false;
        }
        if (e.size() > kCompatCompareChars) {
            fprintf(stderr,
                    "pkgtool: create: warning: only the first %zu characters of '%s' are "
                    "compared\n",
                    kCompatCompareChars, e.c_str());
        }
        listLen += e.size() + 1;
    }
    if (listLen - 1 > kCompatSize - 1) {
        ToolError(kCmd, "the compatibility list would need %zu characters; it holds %zu",
                  listLen - 1, kCompatSize - 1);
        return false;
    }
    bool any = false;
    for (uint32_t i = 0; i < kMaxSubImages; ++i) {
        ImageSlot& s = a->slots[i];
        if (!s.hasImage && (s.hasName || s.hasFlash)) {
            ToolError(kCmd, "--name or --flash-offset for index %u, which has no --image", i);
            return false;
        }
        if (s.hasImage && !s.hasName) {
            s.name = BaseName(s.path);
            if (s.name.size() >= kFileNameSize) {
                ToolError(kCmd, "base name of %s is too long for an entry; give --name",
                          s.path.c_str());
                return false;
            }
        }
        any = any || s.hasImage;
    }
    if (!any) {
        ToolError(kCmd, "at least one --image is required");
        return false;
    }
    VerInfo info{};
    if (VER_Parse(a->pub.c_str(), &info) != 0 && a->pub.back() != 'T') {
        fprintf(stderr,
                "pkgtool: create: warning: public version '%s' does not parse; devices will "
                "take the package as not newer unless forced\n",
                a->pub.c_str());
    }
    if (a->encrypt && !ValidateEncryption(a)) {
        return false;
    }
    if (a->marker == kEncryptedMarker && !a->encrypt) {
        fprintf(stderr,
                "pkgtool: create: warning: marker %s makes devices decrypt the sub-images; "
                "this tool does not encrypt them\n",
                kEncryptedMarker);
    }
    return true;
}

// Appends one image file to the package, feeding the CRC. Returns false
// after an error message.
bool AppendImage(int out, const ImageSlot& slot, const KeyFactor* keyBuffer, int64_t* size,
                 uint32_t* crc, uint32_t* length) {
    // A null keyBuffer means the image is stored plain. size and crc run on from image to image,
    // while length covers this image alone and is set only on success.
    UniqueFd in(open(slot.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        ToolError(kCmd, "cannot open %s: %s", slot.path.c_str(), strerror(errno));
        return false;
    }
    // Chunks of whole groups when encrypting: ReadFull fills each but the last.
    std::vector<unsigned char> buf(keyBuffer != nullptr ? kEncryptChunkSize : kCopyBufSize);
    // Made anew for each image, so every encrypted image starts from the same folded key and not
    // from where the previous one stopped.
    std::unique_ptr<GroupEncryptor> encryptor;
    if (keyBuffer != nullptr) {
        encryptor = std::make_unique<GroupEncryptor>(*keyBuffer);
    }
    int64_t copied = 0;
    for (;;) {
        ssize_t n = ReadFull(in.get(), buf.data(), buf.size());
        if (n < 0) {
            ToolError(kCmd, "cannot read %s: %s", slot.path.c_str(), strerror(errno));
            return false;
        }
        // An empty file ends here at once and gives an entry of length 0.
        if (n == 0) {
            break;
        }
        // Tested in 64 bits before anything is written. size starts at kDataOffset, so the fixed
        // part counts towards the limit, and the 32-bit casts of offset and length stay exact.
        if (*size + n > kMaxPackageSize) {
            ToolError(kCmd, "the package would reach 2 GiB; offsets are signed 32-bit");
            return false;
        }
        // Works in place and before both the write and the CRC update, so the CRC describes the
        // bytes as stored.
        if (encryptor && !encryptor->Chunk(buf.data(), static_cast<size_t>(n))) {
            ToolError(kCmd, "encrypting %s failed", slot.path.c_str());
            return false;
        }
        if (WriteFull(out, buf.data(), static_cast<size_t>(n)) != 0) {
            ToolError(kCmd, "write failed: %s", strerror(errno));
            return false;
        }
        *crc = Crc32Mpeg2Update(*crc, buf.data(), static_cast<size_t>(n));
        *size += n;
        copied += n;
    }
    *length = static_cast<uint32_t>(copied);
    return true;
}

// Writes the whole package into fd. Returns false after an error message.
bool WritePackage(int fd, const CreateArgs& a, MbedPk* key, uint32_t* crcOut, uint32_t* count,
                  size_t* sigLen) {
    // Holds the place of the fixed part while the images go behind it. The copy in memory is
    // filled in step by step and written over the zeros at the end; whatever is not filled, such
    // as the signature block, stays zero.
    std::string fixed(kDataOffset, '\0');
    if (WriteFull(fd, fixed.data(), fixed.size()) != 0) {
        ToolError(kCmd, "write failed: %s", strerror(errno));
        return false;
    }
    // Serves both as the running package size and as the offset of the next image.
    int64_t size = kDataOffset;
    uint32_t crc = kCrcInit;
    *count = 0;
    // The key seed as devices build it from the head.
    HeadFields fields;
    // These have to be the same texts that go into the head below, or a device would derive a
    // different key from the package.
    fields.InnerVersion.Assign(a.inner);
    fields.PubVersion.Assign(a.pub);
    fields.KeyText.Assign(a.keyText);
    const auto seed = MakeKeySeed(fields);
    KeyFactor keyBuffer;
    BuildKeyBuffer(seed.c_str(), keyBuffer);
    for (uint32_t i = 0; i < kMaxSubImages; ++i) {
        const ImageSlot& s = a.slots[i];
        // A gap leaves an all-zero table entry but is still counted: images at 0 and 3 give a
        // count of 4, with entries 1 and 2 zero.
        if (!s.hasImage) {
            continue;
        }
        UPDATE_FILE_INFO_S entry{};
        snprintf(entry.FileName, sizeof entry.FileName, "%s", s.name.c_str());
        // Taken before AppendImage moves size on. If the first image has 100 bytes, the next
        // starts at kDataOffset + 100, with no padding between.
        entry.FileOffset = static_cast<uint32_t>(size);
        entry.FlashOffset = s.flashOffset;
        const bool encrypted = a.encrypt && (static_cast<int>(i) == a.encrypted[0] ||
                                             static_cast<int>(i) == a.encrypted[1] ||
                                             static_cast<int>(i) == a.encrypted[2]);
        if (!AppendImage(fd, s, encrypted ? &keyBuffer : nullptr, &size, &crc,
                         &entry.FileLength)) {
            // Every way out after the key buffer is built wipes it. explicit_bzero is used because
            // a plain memset of a dying buffer may be optimized away.
            explicit_bzero(keyBuffer, sizeof keyBuffer);
            return false;
        }
        unsigned char raw[kFileInfoSize];
        EncodeFileInfo(entry, raw);
        memcpy(fixed.data() + kTableOffset + i * kFileInfoSize, raw, sizeof raw);
        *count = i + 1;
    }
    explicit_bzero(keyBuffer, sizeof keyBuffer);
    // Can only be built now that the CRC is final. All five separators are written even around
    // empty fields: inner A1, public V2 and CRC 7 alone give A1$$V2$7$$.
    const std::string head = a.inner + "$" + a.field1 + "$" + a.pub + "$" + std::to_string(crc) +
                             "$" + a.keyText + "$" + a.marker;
    memcpy(fixed.data() + kHeadOffset, head.data(), head.size());
    std::string list;
    for (const std::string& e : a.compat) {
        list += (list.empty() ? "" : "$") + e;
    }
    memcpy(fixed.data() + kCompatOffset, list.data(), list.size());
    for (int b = 0; b < 4; ++b) {
        // Stores the count with the low byte first: 11 becomes 0B 00 00 00.
        fixed[kCountOffset + b] = static_cast<char>((*count >> (8 * b)) & 0xFF);
    }
    // Writes at offset 0 over the reserved zeros. A short write is treated as a failure.
    if (pwrite(fd, fixed.data(), fixed.size(), 0) != static_cast<ssize_t>(fixed.size())) {
        ToolError(kCmd, "write failed: %s", strerror(errno));
        return false;
    }
    *crcOut = crc;
    *sigLen = 0;
    if (key != nullptr) {
        PackageDigest digest;
        // Reads the file back, so the fixed part must be on file by now. The signature block is
        // taken as zeros, so writing the signature afterwards does not change the digest.
        if (UPDATE_CountSha256(fd, digest, SigBlock::Blank) != 0) {
            ToolError(kCmd, "cannot compute the digest");
            return false;
        }
        std::string sig;
        if (!SignDigest(kCmd, mbedtls_pk_rsa(*key->get()), digest, &sig)) {
            return false;
        }
        if (pwrite(fd, sig.data(), sig.size(), kSigBlockOffset) !=
            static_cast<ssize_t>(sig.size())) {
            ToolError(kCmd, "write failed: %s", strerror(errno));
            return false;
        }
        *sigLen = sig.size();
    }
    // Comes before the rename in CreateMain, so that after a crash the output name does not stand
    // for data that never reached the disk.
    if (fsync(fd) != 0) {
        ToolError(kCmd, "sync failed: %s", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// Only a command line that cannot be parsed prints the usage text; a refusal by Validate has the
// same exit status but just its own message.
int CreateMain(int argc, char** argv) {
    CreateArgs a;
    bool help = false;
    if (!ParseArgs(argc, argv, &a, &help)) {
        Usage(stderr);
        return kExitUsage;
    }
    if (help) {
        Usage(stdout);
        return kExitOk;
    }
    if (!Validate(&a)) {
        return kExitUsage;
    }
    MbedPk key;
    // Loaded before the temporary file exists, so a bad key leaves nothing to clean up.
    if (!a.signKey.empty() && !LoadSigningKey(kCmd, a.signKey, &key)) {
        return kExitFailed;
    }

    // Written beside the output and renamed at the end: a failed run leaves
    // no half-made package under the output name.
    std::string tmp = a.output + ".XXXXXX";
    // mkstemp replaces the X characters in tmp, which from here on holds the real name for rename
    // and unlink. It creates the file for the owner only, hence the mode change below.
    UniqueFd fd(mkstemp(tmp.data()));
    if (!fd.ok()) {
        ToolError(kCmd, "cannot create %s: %s", tmp.c_str(), strerror(errno));
        return kExitFailed;
    }
    (void)fchmod(fd.get(), 0644);
    uint32_t crc = 0;
    uint32_t count = 0;
    size_t sigLen = 0;
    bool ok = WritePackage(fd.get(), a, a.signKey.empty() ? nullptr : &key, &crc, &count, &sigLen);
    fd.Reset();
    if (ok && rename(tmp.c_str(), a.output.c_str()) != 0) {
        ToolError(kCmd, "cannot rename %s to %s: %s", tmp.c_str(), a.output.c_str(),
                  strerror(errno));
        ok = false;
    }
    if (!ok) {
        // Reached after a failed write as well as a failed rename; an existing output file is left
        // as it was.
        unlink(tmp.c_str());
        return kExitFailed;
    }
    if (a.encrypt) {
        printf("encrypted sub-images %d, %d and %d (one byte in %u, groups of %u bytes)\n",
               a.encrypted[0], a.encrypted[1], a.encrypted[2], kSampleStride, kGroupSpan);
    }
    printf("created %s: %u sub-image entries, data CRC %u", a.output.c_str(), count, crc);
    if (sigLen > 0) {
        // An RSA signature is as long as the modulus, so 256 bytes mean a 2048-bit key.
        printf(", signed with a %zu-bit key\n", sigLen * 8);
    } else {
        printf(", not signed\n");
    }
    return kExitOk;
}
