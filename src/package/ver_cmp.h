// Public version strings: their grammar and the newer-than comparison.
#pragma once

#include <cstddef>

// A public version read by VER_Parse.
struct VerInfo {
    char Type[7];   // type code and customer code, "0" for what is absent
    char Value[10]; // kind digit, main, P, L and C numbers, "0" for absent parts
    int LcFlag;     // 1: L part; 2: C part without L part; 0: neither
    int BaseWidth;  // 5 or 6
    char LNumber[3];
};

// Parses a public version. Returns 0, or -1 when the string is not one (a
// string shorter than its base, or a part cut by the end, is not one).
[[nodiscard]] int VER_Parse(const char* version, VerInfo* info);

// The answers of VER_Compare.
inline constexpr int kVersionNewer = 1;
inline constexpr int kVersionEqual = 0;
inline constexpr int kVersionOlder = -1;

// Returns kVersionNewer when imageVer is newer than boardVer, kVersionEqual
// when equal or either is unparsable, kVersionOlder when older, of another
// type, or refused by the L limit.
[[nodiscard]] int VER_Compare(const char* imageVer, const char* boardVer);

// Compares the two characters of a version text at pos (0-based) with the
// first two of lit, as strncmp with length 2; positions past the end of text
// read as NUL, so a short text compares below any character. Returns <0, 0
// or >0.
[[nodiscard]] int CompareVersionChars(const char* text, size_t pos, const char* lit);

// Compares the main number and then the P number of a public version with a
// 5-character base (characters 4-5, then 7-8) with main and p, each as
// CompareVersionChars does; a null p compares the main number only. Returns
// <0, 0 or >0.
[[nodiscard]] int ComparePubMainP(const char* pub, const char* main, const char* p);
