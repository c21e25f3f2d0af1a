// The flashcp command line: options and numbers as the component writer
// or an operator gives them.
#include <cstdlib>
#include <cstring>

#include "flash/tools.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Words words("flashcp", data, size, 16);
    FlashcpOptions opt;
    const int ret = ParseFlashcpArgs(words.argc(), words.argv(), &opt);
    FUZZ_CHECK(ret == 0 || ret == -1);
    if (ret == 0) {
        // Source and device are words of the line, and not the tool's name.
        FUZZ_CHECK(opt.Source != nullptr && opt.Device != nullptr);
        FUZZ_CHECK(words.IsWord(opt.Source) && words.IsWord(opt.Device));
        FUZZ_CHECK(opt.Source != words.Original()[0] && opt.Device != words.Original()[0]);
        FUZZ_CHECK(opt.Source != opt.Device);
    }
    // A second parse of the same line (the tools run in-process too) gives
    // the same answer.
    fuzz::Words again("flashcp", data, size, 16);
    FlashcpOptions opt2;
    FUZZ_CHECK(ParseFlashcpArgs(again.argc(), again.argv(), &opt2) == ret);
    if (ret == 0) {
        FUZZ_CHECK(opt.FileOffset == opt2.FileOffset && opt.Length == opt2.Length &&
                   opt.FlashOffset == opt2.FlashOffset);
        FUZZ_CHECK(strcmp(opt.Source, opt2.Source) == 0 && strcmp(opt.Device, opt2.Device) == 0);
    }
    return 0;
}
