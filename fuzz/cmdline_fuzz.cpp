// The update command line from outside: the record the parser fills, the
// package names and the argument text of a delegated run built from it.
#include <cstring>
#include <string>

#include "cmdline/params.h"
#include "flash/layout.h"
#include "fuzz_support.h"
#include "run/relocate.h"

namespace {

// Every text of the record is NUL-terminated inside its field.
bool AllTerminated(const UpdateParams& p) {
    return fuzz::Terminated(p.RemoteAddr.buf) && fuzz::Terminated(p.UserName.buf) &&
           fuzz::Terminated(p.Password.buf) && fuzz::Terminated(p.LocalPath.buf) &&
           fuzz::Terminated(p.CloudUrl.buf);
}

// What the dotted-address check accepts: four groups of 1 to 3 digits.
bool LooksDotted(const char* text) {
    int groups = 0;
    int digits = 0;
    for (const char* c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            ++digits;
        } else if (*c == '.' || *c == '\0') {
            if (digits < 1 || digits > 3) {
                return false;
            }
            ++groups;
            digits = 0;
            if (*c == '\0') {
                return groups == 4;
            }
        } else {
            return false;
        }
    }
}

bool EndsWith(const char* text, const char* tail) {
    const size_t n = strlen(text);
    const size_t t = strlen(tail);
    return n >= t && strcmp(text + n - t, tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietConsole();
    FUZZ_CHECK(SelectBoardProfile() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Words words("/usr/sbin/update", data, size, 24);
    UpdateParams p{};
    FreeWordsText free;
    const int ret = ParseUpdateArgs(words.argc(), words.argv(), &p, &free);
    FUZZ_CHECK(ret == 0 || ret == -1 || ret == kParseUsageError);
    FUZZ_CHECK(AllTerminated(p) && fuzz::Terminated(free.buf));
    // Only components the board supports, and the first-stage bit.
    const uint32_t allowed = ActiveProfile().ComponentMask | kCompFirstStage;
    FUZZ_CHECK((p.UpdateType & ~allowed) == 0);
    FUZZ_CHECK(p.TransType == TRANS_TFTP || p.TransType == TRANS_FTP ||
               p.TransType == TRANS_LOCAL || p.TransType == TRANS_CLOUD);
    FUZZ_CHECK(p.ShowMode == kShowUsage || p.ShowMode == kShowVersion ||
               p.ShowMode == kShowInnerVersion);
    // A directory always leaves room for the package's name.
    FUZZ_CHECK(p.LocalPath.Length() + strlen("/Program.bin") <= PackageName::kCapacity);
    FUZZ_CHECK(free.Empty() || EndsWith(free.c_str(), " "));
    if (ret == 0) {
        FUZZ_CHECK(free.Empty());
    }

    PackageName source;
    PackageName local;
    PackageNames(&p, &source, &local);
    FUZZ_CHECK(fuzz::Terminated(source.buf) && fuzz::Terminated(local.buf));
    FUZZ_CHECK(EndsWith(source.c_str(), "Program.bin") && EndsWith(local.c_str(), "Program.bin"));
    if (p.PathFlag == 1) {
        FUZZ_CHECK(strncmp(source.c_str(), p.LocalPath.c_str(), p.LocalPath.Length()) == 0);
    }

    ArgText args;
    if (BuildDelegatedArgs(&p, &free, &args)) {
        FUZZ_CHECK(fuzz::Terminated(args.buf));
        FUZZ_CHECK(EndsWith(args.c_str(), free.c_str()));
    }

    const int remote = ValidateRemote(&p);
    FUZZ_CHECK(remote == 0 || remote == -1);
    for (char* w : words.Original()) {
        FUZZ_CHECK((IsDottedQuad(w) == 0) == LooksDotted(w));
    }
    LogStartLine(words.argc(), words.argv(), &p);
    return 0;
}
