#include "oem/language.h"

#include <cstdio>

#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_file.h"
#include "oem/custom.h"
#include "oem/regular_file.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

struct LanguageRow {
    unsigned Id;
    const char* Code;
};

// Ids without a row (39, 42 to 127) have no code.
constexpr LanguageRow kLanguages[] = {
    {.Id = 0, .Code = "ZH"},      {.Id = 1, .Code = "EN"},     {.Id = 2, .Code = "ZH_TW"},
    {.Id = 3, .Code = "JA"},      {.Id = 4, .Code = "KO"},     {.Id = 5, .Code = "FR"},
    {.Id = 6, .Code = "ES"},      {.Id = 7, .Code = "RU"},     {.Id = 8, .Code = "DE"},
    {.Id = 9, .Code = "FA"},      {.Id = 10, .Code = "PL"},    {.Id = 11, .Code = "ID"},
    {.Id = 12, .Code = "TH"},     {.Id = 13, .Code = "PT"},    {.Id = 14, .Code = "AR"},
    {.Id = 15, .Code = "IW"},     {.Id = 16, .Code = "IT"},    {.Id = 17, .Code = "EL"},
    {.Id = 18, .Code = "CS"},     {.Id = 19, .Code = "TR"},    {.Id = 20, .Code = "DA"},
    {.Id = 21, .Code = "NO"},     {.Id = 22, .Code = "RO"},    {.Id = 23, .Code = "DU"},
    {.Id = 24, .Code = "SK"},     {.Id = 25, .Code = "HU"},    {.Id = 26, .Code = "BUL"},
    {.Id = 27, .Code = "CRO"},    {.Id = 28, .Code = "LV"},    {.Id = 29, .Code = "UK"},
    {.Id = 30, .Code = "SER"},    {.Id = 31, .Code = "VN"},    {.Id = 32, .Code = "UZ"},
    {.Id = 33, .Code = "KK"},     {.Id = 34, .Code = "ES_MX"}, {.Id = 35, .Code = "PT_BR"},
    {.Id = 36, .Code = "FI"},     {.Id = 37, .Code = "SV"},    {.Id = 38, .Code = "SW"},
    {.Id = 40, .Code = "ET"},     {.Id = 41, .Code = "LT"},
};

}  // namespace

// Searches by Id instead of indexing: the table skips 39, so position 39 holds id 40 and a direct
// index would return the wrong code.
const char* LanguageCodeOf(unsigned id) {
    for (const LanguageRow& row : kLanguages) {
        if (row.Id == id) {
            return row.Code;
        }
    }
    // Not null, because LanguageCfgText dereferences the result without a check.
    return "";
}

bool IsLanguageSupported(const LanguageMask& mask, unsigned id) {
    // The bound is tested first, since id / 32 would otherwise index past the four words: 255
    // gives word 7. Id 40 tests bit 8 of word 1.
    return id < kLanguageIds && (mask.Words[id / 32] >> (id % 32) & 1U) != 0;
}

std::string LanguageCfgText(const LanguageMask& mask, uint8_t current) {
    std::string text = "@@\r\nE_CONFIG_VER:1.00\r\n";
    // A language without a code (one the table does not know yet) sets no
    // default: the device keeps its own rather than getting an empty one.
    const char* code = LanguageCodeOf(current);
    if (current < kLanguageIds && *code != '\0') {
        text += std::string("DEFAULT_LANGUAGE:") + code + "\r\n";
    }
    if (!mask.Empty()) {
        // The longest line takes 55 bytes: 17 for the key, 32 hex digits, 3 commas, CR LF and the
        // terminator.
        char line[64];
        // The words are decimal in the capability file but hexadecimal here: 4294967295 becomes
        // ffffffff.
        snprintf(line, sizeof line, "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", mask.Words[0],
                 mask.Words[1], mask.Words[2], mask.Words[3]);
        text += line;
    }
    text += "$$\r\n";
    return text;
}

int LoadLanguageCfg() {
    LanguageMask mask;
    uint8_t current = kNoLanguage;
    if (int ret = GetXmlLanguage(&mask, &current); ret != 0) {
        return ret;
    }
    UPDATE_LogPrint("Get xml language default:%u, support:%u,%u,%u,%u.\n", current,
                    mask.Words[0], mask.Words[1], mask.Words[2], mask.Words[3]);
    // Not through a link someone put at the fixed name.
    UniqueFile f(CreateFreshFile(kLanguageCfgPath, "we"));
    if (!f) {
        UPDATE_LogPrint("Failed to open %s.\n", kLanguageCfgPath);
        return kFailed;
    }
    const std::string text = LanguageCfgText(mask, current);
    if (fputs(text.c_str(), f.get()) == EOF || f.Close() != 0) {
        UPDATE_LogPrint("Failed to write %s.\n", kLanguageCfgPath);
        return kFailed;
    }
    if (long ret = UPDATE_LoadCfgInfo(kLanguageCfgPath); ret != 0) {
        UPDATE_LogPrint("Failed to load %s, %ld.\n", kLanguageCfgPath, ret);
    }
    CommandBuf cmd;
    if (FormatCommand(cmd, sizeof cmd, "rm -f %s", ShellQuote(kLanguageCfgPath).c_str()) != 0) {
        return kFailed;
    }
    return CurrentSystem().RunShell(cmd);
}
