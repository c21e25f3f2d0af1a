// The installed version record and the boot loader revision as the device
// holds them (files written by other software): the values read, the
// version display and its build-date suffix.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "package/version.h"
#include "system_seam.h"

namespace {

// The value of a record field: one word, inside its field.
bool IsWord(const VersionText& t) {
    return fuzz::Terminated(t.buf) && strpbrk(t.c_str(), " \t\r\n\v\f") == nullptr;
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The record first; what follows a NUL is the revision file.
    const fuzz::TwoParts input = fuzz::SplitAtNul(data, size);
    fuzz::MemoryFile record(input.first);
    // The revision query prints the file's first line, when it has a whole
    // one.
    const std::string& revision = input.second;
    fuzz::PipeAnswerSystem sys;
    sys.answer = revision.substr(0, revision.find('\n') + 1);
    sys.boardType = "X5-BOARD-A";
    sys.moved = {{kVersionFile, record.Path()}};

    InstalledVersion v;
    v.PubVersion.Assign("p");
    v.NewPubVersion.Assign("n");
    v.InnerVersion.Assign("i");
    FUZZ_CHECK(UPDATE_GetVersion(&v) == 0);
    FUZZ_CHECK(IsWord(v.PubVersion) && IsWord(v.NewPubVersion) && IsWord(v.InnerVersion));
    FUZZ_CHECK(IsWord(v.BuildDate) && IsWord(v.BuildTime));
    if (input.first.find("PUB:") == std::string::npos) {
        FUZZ_CHECK(v.PubVersion == "p");
    }

    // The suffix is "." and digits (two per part, three for a month or day
    // above 99), whatever the date; the whole stays inside the field.
    VersionText shown = v.NewPubVersion;
    const size_t before = shown.Length();
    AppendBuildDateSuffix(&shown, v.BuildDate.c_str());
    FUZZ_CHECK(fuzz::Terminated(shown.buf) && shown.Length() <= VersionText::kCapacity);
    FUZZ_CHECK(strncmp(shown.c_str(), v.NewPubVersion.c_str(), before) == 0);
    const char* suffix = shown.c_str() + before;
    if (before + 9 <= VersionText::kCapacity) {
        FUZZ_CHECK(strlen(suffix) >= 7 && strlen(suffix) <= 9);
    }
    FUZZ_CHECK(suffix[0] == '\0' || (suffix[0] == '.' &&
                                      strspn(suffix + 1, "0123456789") == strlen(suffix + 1)));

    VersionText rev;
    const int got = UPDATE_GetUbootVersion(&rev);
    FUZZ_CHECK(got == 0 || (got == -1 && rev == "Unknown"));
    FUZZ_CHECK(fuzz::Terminated(rev.buf));
    UPDATE_ShowVersion(20);
    UPDATE_ShowVersion(0);
    return 0;
}
