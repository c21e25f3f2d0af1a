#include "package/validity.h"

#include <algorithm>

#include <cstring>
#include <string>
#include <string_view>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/text.h"
#include "flash/layout.h"
#include "package/package.h"
#include "package/ver_cmp.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

struct ForbiddenPair {
    const char* one;
    const char* other;
};

// Inner-version transitions refused in both directions, compared on 15 characters.
constexpr ForbiddenPair kForbiddenPairs[] = {
    {.one = "PQLTV900R012B01", .other = "PQLTV900R012B70"},
    {.one = "PQLTV900R016B01", .other = "PQLTV900R016B70"},
    {.one = "KQLTV700R016B13", .other = "KQLTV700R016B70"},
};
// This is the full length of each literal compared, so text after the build number is ignored:
// "PQLTV900R012B01X" still matches the first entry, while a shorter string does not.
constexpr size_t kInnerCompareChars = 15;

// Installed inner versions of the devices whose model files move.
constexpr const char* kModelCopyInner[] = {"KQLTV700R013B03", "MQLTV700R011B11"};

bool SameInner(const char* a, const char* b) { return strncmp(a, b, kInnerCompareChars) == 0; }

bool IsForbiddenPair(const char* package, const char* installed) {
    for (const ForbiddenPair& p : kForbiddenPairs) {
        // Both orders are tested, so B01 to B70 and B70 to B01 are refused within a row. Versions
        // from different rows, or the same version on both sides, pass.
        if ((SameInner(package, p.one) && SameInner(installed, p.other)) ||
            (SameInner(package, p.other) && SameInner(installed, p.one))) {
            return true;
        }
    }
    return false;
}

// Public versions above main number 29 / P number 30 keep their models elsewhere.
bool AboveModelLimit(const char* pub) {
    return ComparePubMainP(pub, "29", "30") > 0;
}

// Replaces every "$" of the text in a block by a NUL; a block without a NUL
// gets one in its last byte so that it reads as a text afterwards.
void CutFields(char* block, size_t size) {
    // The length is taken before any cut, because each NUL written below would otherwise end the
    // text early and leave later separators in place.
    const size_t len = BlockTextLength(block, size);
    for (size_t i = 0; i < len; ++i) {
        if (block[i] == '$') {
            block[i] = '\0';
        }
    }
    if (len == size) {
        block[size - 1] = '\0';
    }
}

}  // namespace

bool PackageIsEncrypted(const RunValues& values) {
    return values.EncryptMarker == kEncryptedMarker;
}

void ClearDecryptState(RunValues& v) {
    explicit_bzero(v.KeySeed.buf, sizeof v.KeySeed.buf);
    explicit_bzero(v.EncryptMarker.buf, sizeof v.EncryptMarker.buf);
}

HeadFields ParseHead(const char* head) {
    HeadFields f;
    std::string_view text(head, BlockTextLength(head, kHeadSize));
    int index = 0;
    for (;;) {
        // Without a further separator sep is npos, and substr then takes the whole rest as the
        // last field.
        size_t sep = text.find('$');
        std::string_view field = text.substr(0, sep);
        switch (index) {
            case 0: f.InnerVersion.Assign(field); break;
            case 1: f.Field1.Assign(field); break;
            case 2: f.PubVersion.Assign(field); break;
            case 3: f.HeadCrcText.Assign(field); break;
            case 4: f.KeyText.Assign(field); break;
            case 5: f.Marker.Assign(field); break;
            default: break;
        }
        // Counted before the end test, so "A$B$C" gives 3 and an empty block gives 1. Fields after
        // number 5 are counted but not kept.
        ++index;
        if (sep == std::string_view::npos) {
            break;
        }
        text.remove_prefix(sep + 1);
    }
    f.FieldCount = index;
    return f;
}

namespace {
constexpr char kMaskedKeyText[] = "******";
}  // namespace

std::string HeadForLog(const char* head) {
    std::string text(head, BlockTextLength(head, kHeadSize));
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
        const size_t sep = text.find('$', start);
        start = sep == std::string::npos ? sep : sep + 1;
    }
    if (start != std::string::npos) {
        const size_t end = std::min(text.find('$', start), text.size());
        // As many asterisks whatever the key text holds: a count that
        // followed the text would tell its length.
        text.replace(start, end - start, kMaskedKeyText);
    }
    return text;
}

uint32_t HeadCrcValue(const char* text) {
    // Ten digits can exceed 32 bits, so the sum is built in 64 and reduced by the final cast:
    // "4294967297" becomes 1. Text without a leading digit gives 0.
    uint64_t value = 0;
    for (size_t i = 0; i < kHeadCrcChars && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return static_cast<uint32_t>(value);
}

FixedText<kKeySeedChars + 1> MakeKeySeed(const HeadFields& fields) {
    // The order decides what survives the 64-character limit: with 40 characters of inner and 20
    // of public version, only the first 4 of the key text count.
    std::string joined = std::string(fields.InnerVersion.c_str()) + fields.PubVersion.c_str() +
                         fields.KeyText.c_str();
    FixedText<kKeySeedChars + 1> seed;
    seed.Assign(joined);
    // The joined string may hold more of the key text than the seed keeps, so it is overwritten
    // before its memory is released.
    explicit_bzero(joined.data(), joined.size());
    return seed;
}

int UPDATE_CheckCompat(const char* compatlist, const char* pszBoardType) {
    std::string_view list(compatlist, BlockTextLength(compatlist, kCompatSize));
    for (int n = 0; n < kCompatMaxEntries; ++n) {
        size_t sep = list.find('$');
        std::string_view entry = list.substr(0, sep);
        char cut[kCompatCompareChars + 1] = {};
        memcpy(cut, entry.data(),
               entry.size() < kCompatCompareChars ? entry.size() : kCompatCompareChars);
        UPDATE_LogOnly("Get compatible board type: %s, pszBoardType: %s\n",
                       EscapeControls(cut).c_str(), EscapeControls(pszBoardType).c_str());
        if (strncmp(pszBoardType, cut, kCompatCompareChars) == 0) {
            UPDATE_LogOnly("Board Compatible\n");
            return 0;
        }
        if (sep == std::string_view::npos) {
            break;
        }
        list.remove_prefix(sep + 1);
    }
    UPDATE_LogPrint("%s", kBoardIncompatibleMessage);
    return kFailed;
}

VersionRule VersionRuleFor(const UpdateParams& params) {
    // Force is tested first, so it also wins in a first stage. A first stage with CheckFlag 1
    // falls through to the full comparison.
    if (params.ForceFlag == 1) {
        return VersionRule::Force;
    }
    if ((params.UpdateType & kCompFirstStage) != 0 && params.CheckFlag != 1) {
        return VersionRule::LeaveToRelaunch;
    }
    return VersionRule::Compare;
}

int UPDATE_CheckValid(RunValues& run, VersionRule rule, char* head, char* compatlist,
                      uint32_t* headCrc) {
    InstalledVersion installed;
    if (UPDATE_GetVersion(&installed) != 0) {
        UPDATE_LogOnly("get Currentversion failed!\n");
        return kNotNewer;
    }
    run.LocalPubVersion.Assign(installed.PubVersion.c_str());
    run.LocalNewPubVersion.Assign(installed.NewPubVersion.c_str());
    run.LocalInnerVersion.Assign(installed.InnerVersion.c_str());

    const HeadFields fields = ParseHead(head);
    run.PubVersion.Assign(fields.PubVersion.c_str());
    if (fields.FieldCount > 3) {
        *headCrc = HeadCrcValue(fields.HeadCrcText.c_str());
    }
    run.EncryptMarker.Assign(fields.Marker.c_str());
    CutFields(head, kHeadSize);

    char board[kBoardTypeSize];
    snprintf(board, sizeof board, "%s", "Unknown");
    (void)CurrentSystem().ReadBoardType(board);
    const int compat = UPDATE_CheckCompat(compatlist, board);
    CutFields(compatlist, kCompatSize);
    if (compat != 0) {
        return kBoardIncompatible;
    }

    run.KeySeed = MakeKeySeed(fields);

    if (rule == VersionRule::Force) {
        return 0;
    }
    const char* pkgInner = fields.InnerVersion.c_str();
    if (IsForbiddenPair(pkgInner, run.LocalInnerVersion.c_str())) {
        UPDATE_LogPrint("Local version is %s, but New version is %s\n",
                        EscapeControls(run.LocalInnerVersion.c_str()).c_str(),
                        EscapeControls(pkgInner).c_str());
        return kForbiddenVersionPair;
    }
    UPDATE_LogOnly(
        "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: "
        "%s, \nImage PubVersion: %s\n",
        EscapeControls(board).c_str(), EscapeControls(run.LocalInnerVersion.c_str()).c_str(),
        EscapeControls(pkgInner).c_str(), EscapeControls(run.LocalPubVersion.c_str()).c_str(),
        EscapeControls(run.PubVersion.c_str()).c_str());
    if (rule == VersionRule::LeaveToRelaunch) {
        // The relaunched updater decides on the versions.
        return 0;
    }
    if (VER_Compare(run.PubVersion.c_str(), run.LocalPubVersion.c_str()) == kVersionNewer) {
        return 0;
    }
    UPDATE_LogPrint("Local version bigger than or equal as update version, not need update!\n");
    return kNotNewer;
}

int UPDATE_NeedCopyModel(const RunValues& run) {
    bool affected = false;
    for (const char* inner : kModelCopyInner) {
        affected = affected || SameInner(run.LocalInnerVersion.c_str(), inner);
    }
    if (!affected || AboveModelLimit(run.LocalPubVersion.c_str())) {
        return 0;
    }
    if (AboveModelLimit(run.PubVersion.c_str())) {
        UPDATE_LogPrint("\nneed to cp Mmodel to 20G\n");
        return 1;
    }
    return 0;
}
