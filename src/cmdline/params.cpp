#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/result.h"
#include "flash/layout.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Limits on argc, which includes the program name: min 4 for -tftp means the option, its address
// and at least one more word.
struct CountRule {
    const char* word;
    int min;
    int max;  // 0: no upper limit
};

constexpr CountRule kCountRules[] = {
    {.word = "-tftp", .min = 4, .max = 10},  {.word = "-ftp", .min = 4, .max = 14},
    {.word = "-web", .min = 3, .max = 0},    {.word = "-local", .min = 3, .max = 0},
    {.word = "-mycloud", .min = 4, .max = 10}, {.word = "-fix", .min = 3, .max = 3},
};

bool Is(const char* word, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (strcmp(word, n) == 0) {
            return true;
        }
    }
    return false;
}

// The longest -local or -path value that still names its package: the
// package name appends "/Program.bin" within 511 characters.
constexpr size_t kMaxPackageDir = PackageName::kCapacity - (sizeof "/Program.bin" - 1);

// Stores an option's value whole. A cut value would name another server,
// login or directory and fail later for no visible reason, so one longer
// than limit is refused with the option and its limit.
template <size_t N>
bool AssignValue(FixedText<N>& field, const char* option, const char* value,
                 size_t limit = FixedText<N>::kCapacity) {
    // Tested before Assign, so a refused value leaves the field as it was. The message leaves the
    // value out, since it may be a password.
    if (strlen(value) > limit) {
        UPDATE_LogPrint("value of %s is longer than %zu characters\n", option, limit);
        return false;
    }
    field.Assign(value);
    return true;
}

// Where an option's value goes.
enum class ValueField { RemoteAddr, LocalPath, CloudUrl, UserName, Password };

// An option that takes the next word as its value, and what it sets besides.
struct ValueOption {
    const char* Words[2];
    std::optional<TransKind> Trans;
    bool SetsReboot;
    bool SetsPath;
    ValueField Into;
};

constexpr ValueOption kValueOptions[] = {
    {.Words = {"-tftp"}, .Trans = TRANS_TFTP, .SetsReboot = false, .SetsPath = false,
     .Into = ValueField::RemoteAddr},
    {.Words = {"-ftp"}, .Trans = TRANS_FTP, .SetsReboot = false, .SetsPath = false,
     .Into = ValueField::RemoteAddr},
    {.Words = {"-local"}, .Trans = TRANS_LOCAL, .SetsReboot = true, .SetsPath = true,
     .Into = ValueField::LocalPath},
    {.Words = {"-mycloud"}, .Trans = TRANS_CLOUD, .SetsReboot = false, .SetsPath = false,
     .Into = ValueField::CloudUrl},
    {.Words = {"-path", "-P"}, .Trans = std::nullopt, .SetsReboot = false, .SetsPath = true,
     .Into = ValueField::LocalPath},
    {.Words = {"-u", "-username"}, .Trans = std::nullopt, .SetsReboot = false,
     .SetsPath = false, .Into = ValueField::UserName},
    {.Words = {"-p", "-password"}, .Trans = std::nullopt, .SetsReboot = false,
     .SetsPath = false, .Into = ValueField::Password},
};

// Applies the option's settings, then stores its value. False when the
// value is refused.
bool ApplyValueOption(const ValueOption& o, const char* option, const char* value,
                      UpdateParams* p) {
    if (o.Trans) {
        p->TransType = *o.Trans;
    }
    if (o.SetsReboot) {
        p->RebootFlag = 1;
    }
    if (o.SetsPath) {
        p->PathFlag = 1;
    }
    switch (o.Into) {
        case ValueField::RemoteAddr:
            return AssignValue(p->RemoteAddr, option, value);
        case ValueField::LocalPath:
            return AssignValue(p->LocalPath, option, value, kMaxPackageDir);
        case ValueField::CloudUrl:
            return AssignValue(p->CloudUrl, option, value);
        case ValueField::UserName:
            return AssignValue(p->UserName, option, value);
        case ValueField::Password:
            return AssignValue(p->Password, option, value);
    }
    return false;
}

}  // namespace

int ParseUpdateArgs(int argc, char* const argv[], UpdateParams* p, FreeWordsText* freeWords) {
    p->UpdateType = 0;
    p->ShowMode = kShowUsage;
    p->TransType = TRANS_TFTP;
    p->ForceFlag = 0;
    p->RebootFlag = 1;
    p->DebugFlag = 0;
    p->PathFlag = 0;
    p->CheckFlag = 0;
    p->RemoteAddr.Clear();
    p->LocalPath.Clear();
    p->CloudUrl.Clear();
    p->UserName.Assign("admin");
    p->Password.Assign(UPDATE_DEFAULT_FTP_PASSWORD);
    freeWords->Clear();

    if (argc >= 2) {
        for (const CountRule& r : kCountRules) {
            if (strcmp(argv[1], r.word) == 0 &&
                (argc < r.min || (r.max != 0 && argc > r.max))) {
                return kFailed;
            }
        }
    }

    const uint32_t supported = ActiveProfile().ComponentMask;
    bool firstStage = true;
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (Is(w, {"-version", "-ver", "-v"})) {
            p->UpdateType = 0;
            p->ShowMode = kShowVersion;
            firstStage = false;
        } else if (Is(w, {"-i", "-innerversion"})) {
            p->UpdateType = 0;
            p->ShowMode = kShowInnerVersion;
            firstStage = false;
        } else if (Is(w, {"-d", "-debug"})) {
            p->DebugFlag = 1;
        } else if (Is(w, {"-help", "-h"})) {
            p->UpdateType = 0;
            p->ShowMode = kShowUsage;
            firstStage = false;
        } else if (const ValueOption* o = FindRowByWord(kValueOptions, w)) {
            // A missing value ends the parse rather than reading past the
            // end of argv.
            if (i + 1 >= argc) {
                UPDATE_LogPrint("option %s needs a value\n", w);
                return kParseUsageError;
            }
            if (!ApplyValueOption(*o, w, argv[++i], p)) {
                return kParseUsageError;
            }
        } else if (Is(w, {"-check", "-c"})) {
            p->CheckFlag = 1;
        } else if (Is(w, {"-reboot", "-r"})) {
            p->RebootFlag = 1;
        } else if (Is(w, {"-wait", "-w"})) {
            p->RebootFlag = 0;
        } else if (Is(w, {"-force", "-f"})) {
            p->ForceFlag = 1;
        } else if (const ComponentRow* cw = FindComponentWord(w)) {
            p->UpdateType = static_cast<uint16_t>(p->UpdateType | (cw->Bits & supported));
        } else if (Is(w, {"-loop"})) {
            firstStage = false;
        } else if (Is(w, {"0", "1"})) {
            // Accepted for older callers; no effect.
        } else {
            // A cut word would reach the package's updater changed, so a
            // line whose unknown words do not fit is refused as a whole.
            // The word and its blank go in together: the text never ends
            // in half an entry.
            if (!freeWords->TryAppend(std::string(w) + " ")) {
                UPDATE_LogPrint("too many unknown words on the command line\n");
                return kParseUsageError;
            }
            result = kFailed;
        }
    }
    if (firstStage) {
        p->UpdateType = static_cast<uint16_t>(p->UpdateType | kCompFirstStage);
    }
    return result;
}

// source is the name to fetch and local the file on the device. With -path /fw and an FTP transfer
// they are /fw/Program.bin and /tmp/Program.bin; an in-place kind gets the same path in both.
void PackageNames(const UpdateParams* p, PackageName* source, PackageName* local) {
    static constexpr char kTmpPackage[] = "/tmp/Program.bin";
    if (p->PathFlag == 1) {
        // Cut at 511 characters like every other text of the record.
        source->Assign(std::string(p->LocalPath.c_str()) + "/Program.bin");
        if (IsInPlaceTransfer(p->TransType)) {
            local->Assign(source->c_str());
        } else {
            local->Assign(kTmpPackage);
        }
        return;
    }
    // GetImageHead opens the source name itself for a cloud package, so without a path it must be
    // the file HttpDownload writes. TFTP and FTP ask the server for the bare name.
    source->Assign(p->TransType == TRANS_CLOUD ? kTmpPackage : "Program.bin");
    local->Assign(kTmpPackage);
}
