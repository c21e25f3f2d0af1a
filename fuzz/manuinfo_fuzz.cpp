// The manufacturing information of a customization archive: every line
// kept, except the device's identity lines, which the device's own values
// replace. Input: the file, then after a NUL what the device's environment
// answers for an identity key.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oem/custom.h"
#include "system_seam.h"

namespace {

constexpr const char* kIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS",
                                         "BOARD_SERIAL_NUMBER"};
constexpr size_t kLineSize = 512;

bool IsIdentityLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    for (const char* key : kIdentityKeys) {
        if (colon >= strlen(key) && line.compare(0, strlen(key), key) == 0) {
            return true;
        }
    }
    return false;
}

// What the adapted file must hold: the file read in lines of at most 511
// characters, identity lines replaced by the device's answer when it has one.
std::string Expected(const std::string& in, const std::string& answer) {
    std::string out;
    const std::string own = answer.substr(0, kLineSize - 1);
    for (size_t at = 0; at < in.size();) {
        size_t end = in.find('\n', at);
        end = end == std::string::npos ? in.size() : end + 1;
        end = std::min(end, at + kLineSize - 1);
        const std::string line = in.substr(at, end - at);
        out += IsIdentityLine(line) && !own.empty() ? own : line;
        at = end;
    }
    return out;
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::TwoParts input = fuzz::SplitAtNul(data, size);
    const std::string& manu = input.first;
    fuzz::DiskFile in(manu);
    fuzz::DiskFile out("stale contents");
    // The device's environment answers the identity keys.
    fuzz::PipeAnswerSystem sys;
    sys.answer = input.second.substr(0, input.second.find('\0'));
    sys.moved = {{kManuInfoFile, in.Path()}, {kManuInfoAdapted, out.Path()}};
    FUZZ_CHECK(UPDATE_AdaptManuInfo() == 0);
    FUZZ_CHECK(out.Content() == Expected(manu, sys.answer));
    return 0;
}
