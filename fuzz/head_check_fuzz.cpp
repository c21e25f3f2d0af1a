// The validity check over an outside head and compatibility list, with an
// installed version record from the input too: the fields cut in place, the
// process-wide values it leaves, and the head as a log line shows it.
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_support.h"
#include "package/package.h"
#include "package/validity.h"
#include "package/version.h"
#include "system_double.h"

namespace {

constexpr char kBoard[] = "X5-BOARD-A";

// Input: one byte for the version rule, the head block, the compatibility
// block, then the installed version record.
struct Blocks {
    VersionRule rule = VersionRule::Compare;
    char head[kHeadSize] = {};
    char compat[kCompatSize] = {};
    std::string record;
};

Blocks Cut(const uint8_t* data, size_t size) {
    Blocks b;
    if (size == 0) {
        return b;
    }
    static constexpr VersionRule kRules[] = {VersionRule::Compare, VersionRule::Force,
                                             VersionRule::LeaveToRelaunch};
    b.rule = kRules[data[0] % 3];
    size_t at = 1;
    const size_t h = std::min(kHeadSize, size - at);
    memcpy(b.head, data + at, h);
    at += h;
    const size_t c = std::min(kCompatSize, size - at);
    memcpy(b.compat, data + at, c);
    at += c;
    b.record.assign(reinterpret_cast<const char*>(data + at), size - at);
    return b;
}

bool NoControls(const std::string& text) {
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            return false;
        }
    }
    return true;
}

// The "$"-separated fields of a text.
std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t sep = text.find('$', start);
        out.push_back(text.substr(start, sep - start));
        if (sep == std::string::npos) {
            return out;
        }
        start = sep + 1;
    }
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Blocks b = Cut(data, size);
    fuzz::MemoryFile record(b.record);
    testsupport::RecordingSystem sys;
    sys.boardType = kBoard;
    sys.moved = {{kVersionFile, record.Path()}};

    // The head as logged: one line, field 4 (the key text) as six asterisks
    // whatever its length, every other field as it is.
    const std::string original(b.head, BlockTextLength(b.head, kHeadSize));
    const std::string shown = HeadForLog(b.head);
    FUZZ_CHECK(NoControls(EscapeControls(shown)));
    const std::vector<std::string> was = Fields(original);
    const std::vector<std::string> now = Fields(shown);
    FUZZ_CHECK(was.size() == now.size());
    for (size_t i = 0; i < was.size(); ++i) {
        FUZZ_CHECK(i == 4 ? now[i] == "******" : now[i] == was[i]);
    }
    const HeadFields fields = ParseHead(b.head);
    FUZZ_CHECK(fields.FieldCount == static_cast<int>(was.size()));

    char compatCopy[kCompatSize];
    memcpy(compatCopy, b.compat, sizeof compatCopy);
    const int compat = UPDATE_CheckCompat(compatCopy, kBoard);

    uint32_t crc = 0x5a5a5a5a;
    RunValues v;
    const int ret = UPDATE_CheckValid(v, b.rule, b.head, b.compat, &crc);
    FUZZ_CHECK(ret == 0 || ret == -7 || ret == -8 || ret == -13);
    FUZZ_CHECK((ret == -8) == (compat != 0));
    if (b.rule == VersionRule::Force) {
        FUZZ_CHECK(ret == 0 || ret == -8);
    }
    FUZZ_CHECK(crc == (fields.FieldCount > 3 ? HeadCrcValue(fields.HeadCrcText.c_str()) : 0x5a5a5a5au));
    // Cut in place: the head reads as its field 0, the list as its first
    // entry, each a text inside its block.
    FUZZ_CHECK(memchr(b.head, '\0', kHeadSize) != nullptr);
    FUZZ_CHECK(strchr(b.head, '$') == nullptr);
    FUZZ_CHECK(std::string(b.head) == was[0].substr(0, kHeadSize - 1));
    FUZZ_CHECK(memchr(b.compat, '\0', kCompatSize) != nullptr);
    FUZZ_CHECK(strchr(b.compat, '$') == nullptr);
    FUZZ_CHECK(fuzz::Terminated(v.LocalPubVersion.buf) && fuzz::Terminated(v.LocalInnerVersion.buf));
    FUZZ_CHECK(fuzz::Terminated(v.PubVersion.buf) && fuzz::Terminated(v.EncryptMarker.buf));
    FUZZ_CHECK(fuzz::Terminated(v.KeySeed.buf));
    FUZZ_CHECK(v.KeySeed.Length() <= kKeySeedChars);
    FUZZ_CHECK(v.EncryptMarker.Length() <= kMarkerChars);
    const int copy = UPDATE_NeedCopyModel(v);
    FUZZ_CHECK(copy == 0 || copy == 1);
    return 0;
}
