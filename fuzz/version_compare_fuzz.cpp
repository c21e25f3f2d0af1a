// Two public versions from outside (the package's and the installed one),
// cut from the input at its first NUL: the grammar and the comparison.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/ver_cmp.h"

namespace {

// A heap copy of exactly the text's size: a read past its NUL is caught.
char* Exact(const uint8_t* data, size_t len) {
    char* t = static_cast<char*>(malloc(len + 1));
    FUZZ_CHECK(t != nullptr);
    memcpy(t, data, len);
    t[len] = '\0';
    return t;
}

void CheckParsed(const char* version) {
    VerInfo info;
    memset(&info, 0x5a, sizeof info);
    if (VER_Parse(version, &info) != 0) {
        return;
    }
    FUZZ_CHECK(fuzz::Terminated(info.Type) && fuzz::Terminated(info.Value));
    FUZZ_CHECK(fuzz::Terminated(info.LNumber));
    FUZZ_CHECK(info.BaseWidth == 5 || info.BaseWidth == 6);
    FUZZ_CHECK(strlen(info.Type) == static_cast<size_t>(info.BaseWidth));
    FUZZ_CHECK(strlen(info.Value) == 9);
    FUZZ_CHECK(info.LcFlag >= 0 && info.LcFlag <= 2);
    // The kind digit leads the value.
    FUZZ_CHECK(info.Value[0] >= '0' && info.Value[0] <= '5');
    FUZZ_CHECK(strlen(version) >= static_cast<size_t>(info.BaseWidth));
}

bool EndsInT(const char* v) {
    const size_t n = strlen(v);
    return n > 0 && v[n - 1] == 'T';
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t first = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    char* image = Exact(data, first);
    char* board = nul != nullptr ? Exact(nul + 1, size - first - 1) : Exact(data, 0);

    CheckParsed(image);
    CheckParsed(board);
    const int ret = VER_Compare(image, board);
    FUZZ_CHECK(ret == -1 || ret == 0 || ret == 1);
    if (EndsInT(image) || EndsInT(board)) {
        FUZZ_CHECK(ret == 1);
    }
    // A version is never newer or older than itself.
    VerInfo self;
    if (!EndsInT(image) && VER_Parse(image, &self) == 0) {
        FUZZ_CHECK(VER_Compare(image, image) == 0);
    }
    FUZZ_CHECK(VER_Compare(nullptr, board) == -1 && VER_Compare(image, nullptr) == -1);
    free(image);
    free(board);
    return 0;
}
