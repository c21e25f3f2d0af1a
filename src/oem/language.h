// The device's language settings: the languages it may offer and its
// current one, read from its capability file and loaded into its
// configuration store after an installation.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kDevcapPath[] = "/var/devcap/devcap.xml";
inline constexpr char kLanguageCfgPath[] = "/tmp/cfginfo.txt";

inline constexpr unsigned kLanguageIds = 128;
inline constexpr unsigned kLanguageMaskWords = 4;
// The current-language value that names no language.
inline constexpr uint8_t kNoLanguage = 255;

// Bit b of word k stands for language 32·k + b.
struct LanguageMask {
    uint32_t Words[kLanguageMaskWords] = {};
    bool Empty() const { return (Words[0] | Words[1] | Words[2] | Words[3]) == 0; }
};

// The code of a language id ("EN"), or "" for an id without one.
const char* LanguageCodeOf(unsigned id);
// True when id is a language id whose bit the mask sets.
bool IsLanguageSupported(const LanguageMask& mask, unsigned id);

// Reads the language mask and the current language from the capability
// file. Returns 0 (outputs set; current kNoLanguage when the file names a
// mask but no usable current language) or -1 (reported).
[[nodiscard]] int GetXmlLanguage(LanguageMask* mask, uint8_t* current);

// The configuration-information text of the settings, lines ended by CR LF.
std::string LanguageCfgText(const LanguageMask& mask, uint8_t current);

// Writes the settings of the capability file as a configuration-information
// file, loads it and removes it. Returns the result of the removal, or -1
// when nothing could be read or written; callers go on either way.
int LoadLanguageCfg();
