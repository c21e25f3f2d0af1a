// The device capability file (devcap.xml, written by other software): the
// language mask and current language read from it, and the configuration
// text made of them.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oem/language.h"
#include "system_double.h"

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile devcap(data, size);
    testsupport::MovedPaths paths({{kDevcapPath, devcap.Path()}});
    LanguageMask mask;
    mask.Words[0] = 0xdead;
    uint8_t current = 7;
    const int ret = GetXmlLanguage(&mask, &current);
    FUZZ_CHECK(ret == 0 || ret == -1);
    if (ret != 0) {
        return 0;
    }
    // Either a supported current language, or none named and a mask to offer.
    FUZZ_CHECK(current == kNoLanguage ? !mask.Empty() : IsLanguageSupported(mask, current));
    const std::string text = LanguageCfgText(mask, current);
    FUZZ_CHECK(text.rfind("@@\r\nE_CONFIG_VER:1.00\r\n", 0) == 0);
    FUZZ_CHECK(text.size() >= 4 && text.compare(text.size() - 4, 4, "$$\r\n") == 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        FUZZ_CHECK((c >= 0x20 && c < 0x7f) || (c == '\r' && text[i + 1] == '\n') ||
                   (c == '\n' && i > 0 && text[i - 1] == '\r'));
    }
    return 0;
}
