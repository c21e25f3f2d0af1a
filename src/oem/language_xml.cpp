// Reading the capability file; its log lines carry the sequence's module.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_file.h"
#include "oem/language.h"
#include "oem/mxml_library.h"
#include "oem/regular_file.h"

static constexpr const char* kLogModule = kModUpdateComm;

namespace {

// Only made once the library is loaded.
struct TreeDelete {
    void operator()(mxml_node_t* n) const { Mxml()->Delete(n); }
};
using XmlTree = std::unique_ptr<mxml_node_t, TreeDelete>;

// The parser's own complaints go to the log instead of standard error.
void LogXmlError(const char* message) { UPDATE_LogOnly("xml: %s\n", message); }

// An unsigned decimal number as the device's 32-bit strtoul reads it:
// beyond 32 bits it stays at the largest value, junk reads as 0.
uint32_t ParseWord(const char* text) {
    unsigned long long v = strtoull(text, nullptr, 10);
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Up to four words separated by ","; the ones after the fourth are ignored.
void ParseMask(const char* value, LanguageMask* mask) {
    const char* piece = value;
    for (unsigned k = 0; k < kLanguageMaskWords; ++k) {
        mask->Words[k] = ParseWord(piece);
        piece = strchr(piece, ',');
        if (piece == nullptr) {
            return;
        }
        ++piece;
    }
}

}  // namespace

int GetXmlLanguage(LanguageMask* mask, uint8_t* current) {
    const std::string path = CurrentSystem().Path(kDevcapPath);
    if (access(path.c_str(), F_OK) != 0) {
        UPDATE_LogPrint("%s inexistence\n", kDevcapPath);
        return kFailed;
    }
    // A regular file only: a FIFO in its place would hold the run up.
    UniqueFile f(OpenRegularForRead(path));
    if (!f) {
        UPDATE_LogPrint("Failed to open file(%s)\n", kDevcapPath);
        return kFailed;
    }
    const MxmlLibrary* xml = Mxml();
    if (xml == nullptr) {
        return kFailed;
    }
    xml->SetErrorCallback(LogXmlError);
    // Loaded below a node of our own: without one the parser keeps only the
    // first of several top-level nodes, and a file that is not one element
    // (as a hostile one need not be) would leave the others unowned.
    XmlTree tree(xml->NewElement(MXML_NO_PARENT, "devcap"));
    // No type callback: element contents load as text nodes.
    if (!tree || xml->LoadFile(tree.get(), f.get(), MXML_NO_CALLBACK) == nullptr ||
        xml->GetFirstChild(tree.get()) == nullptr) {
        UPDATE_LogPrint("XmlNode is NULL.\n");
        return kFailed;
    }
    f.Reset();

    LanguageMask found;
    mxml_node_t* custom =
        xml->FindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (custom != nullptr) {
        if (const char* v = xml->ElementGetAttr(custom, "SupportLanguage"); v != nullptr) {
            ParseMask(v, &found);
        }
    } else {
        UPDATE_LogPrint("A custom node is NULL.\n");
    }

    uint8_t language = kNoLanguage;
    mxml_node_t* cur =
        xml->FindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (cur != nullptr) {
        if (const char* text = xml->GetText(cur, nullptr); text != nullptr) {
            language = static_cast<uint8_t>(ParseWord(text) & 0xFF);
        }
    } else {
        UPDATE_LogPrint("Current language node is NULL.\n");
    }

    if (language == kNoLanguage) {
        if (found.Empty()) {
            UPDATE_LogPrint("Default and support language are inexistence.\n");
            return kFailed;
        }
        // The device offers languages but names none as current: the list
        // of languages is still brought in line and the device keeps the
        // default it has, rather than the whole step being dropped for the
        // missing value.
        *mask = found;
        *current = kNoLanguage;
        return 0;
    }
    if (!IsLanguageSupported(found, language)) {
        UPDATE_LogPrint("Default language(%u) is not in support language(%u/%u/%u/%u).\n",
                        language, found.Words[0], found.Words[1], found.Words[2],
                        found.Words[3]);
        return kFailed;
    }
    *mask = found;
    *current = language;
    return 0;
}
