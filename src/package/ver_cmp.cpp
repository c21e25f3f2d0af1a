#include "package/ver_cmp.h"

#include <cstring>
#include <initializer_list>

#include "common/log.h"
#include "common/result.h"
#include "common/text.h"

static constexpr const char* kLogModule = kModVerCmp;

namespace {

struct KindRow {
    char letter;
    char digit;
};

// The kind letter leads the value, so it orders releases before the main number.
constexpr KindRow kKinds[] = {
    {.letter = 'D', .digit = '0'}, {.letter = 'A', .digit = '1'}, {.letter = 'T', .digit = '2'},
    {.letter = 'C', .digit = '3'}, {.letter = 'B', .digit = '4'}, {.letter = 'R', .digit = '4'},
    {.letter = 'E', .digit = '5'}, {.letter = 'F', .digit = '5'},
};

// L numbers from this one on mark boards that take no package without an L or C part.
constexpr char kLimitLNumber[] = "70";

bool IsPartStart(char c) { return c == 'C' || c == 'L' || c == 'P' || c == '\0'; }

// Copies n characters at s+pos; false when the string ends inside them.
bool TakeChars(const char* s, size_t len, size_t pos, size_t n, char* out) {
    if (pos + n > len) {
        return false;
    }
    memcpy(out, s + pos, n);
    return true;
}

}  // namespace

int CompareVersionChars(const char* text, size_t pos, const char* lit) {
    const size_t len = strlen(text);
    char two[3] = {};
    for (size_t i = 0; i < 2 && pos + i < len; ++i) {
        two[i] = text[pos + i];
    }
    return strncmp(two, lit, 2);
}

int ComparePubMainP(const char* pub, const char* main, const char* p) {
    const int mainCmp = CompareVersionChars(pub, 3, main);
    if (mainCmp != 0 || p == nullptr) {
        return mainCmp;
    }
    return CompareVersionChars(pub, 6, p);
}

int VER_Parse(const char* version, VerInfo* info) {
    const size_t len = strlen(version);
    // Positions past the end read as the end of the string.
    auto at = [&](size_t i) { return i < len ? version[i] : '\0'; };

    char kind = '\0';
    for (const KindRow& row : kKinds) {
        if (at(0) == row.letter) {
            kind = row.digit;
        }
    }
    if (kind == '\0') {
        return kFailed;
    }
    size_t base;
    if (IsPartStart(at(5))) {
        base = 5;
    } else if (IsPartStart(at(6))) {
        base = 6;
    } else {
        return kFailed;
    }
    if (len < base) {
        return kFailed;
    }
    const size_t codeLen = base - 3;

    char code[3] = {'0', '0', '0'};
    char mainNum[2];
    char pNum[2] = {'0', '0'};
    char lNum[2] = {'0', '0'};
    char customer[3] = {'0', '0', '0'};
    char cNum[2] = {'0', '0'};
    memcpy(code, version + 1, codeLen);
    memcpy(mainNum, version + 1 + codeLen, 2);

    bool hasL = false;
    bool hasC = false;
    size_t pos = base;
    if (at(pos) == 'P') {
        if (!TakeChars(version, len, pos + 1, 2, pNum)) {
            return kFailed;
        }
        pos += 3;
        if (at(pos) != 'C' && at(pos) != 'L' && at(pos) != '\0') {
            return kFailed;
        }
    }
    if (at(pos) == 'L') {
        if (!TakeChars(version, len, pos + 1, 2, lNum)) {
            return kFailed;
        }
        hasL = true;
        pos += 3;
        if (at(pos) != 'C' && at(pos) != '\0') {
            return kFailed;
        }
    }
    if (at(pos) == 'C') {
        if (!TakeChars(version, len, pos + 1, 3, customer) ||
            !TakeChars(version, len, pos + 4, 2, cNum)) {
            return kFailed;
        }
        hasC = true;
    }

    // The type keeps the width of the base: 2+3 or 3+3 characters.
    memset(info, 0, sizeof *info);
    memcpy(info->Type, code, codeLen);
    memcpy(info->Type + codeLen, customer, 3);
    char* v = info->Value;
    *v++ = kind;
    for (const char* part : {mainNum, pNum, lNum, cNum}) {
        *v++ = part[0];
        *v++ = part[1];
    }
    info->LcFlag = hasL ? 1 : (hasC ? 2 : 0);
    info->BaseWidth = static_cast<int>(base);
    memcpy(info->LNumber, lNum, 2);
    return 0;
}

int VER_Compare(const char* imageVer, const char* boardVer) {
    if (imageVer == nullptr || boardVer == nullptr) {
        return kVersionOlder;
    }
    const size_t iLen = strlen(imageVer);
    const size_t bLen = strlen(boardVer);
    // Test builds install over anything.
    if ((iLen > 0 && imageVer[iLen - 1] == 'T') || (bLen > 0 && boardVer[bLen - 1] == 'T')) {
        return kVersionNewer;
    }
    VerInfo img{};
    VerInfo brd{};
    if (VER_Parse(imageVer, &img) != 0) {
        UPDATE_LogPrint("Invalid img version %s\n", EscapeControls(imageVer).c_str());
        return kVersionEqual;
    }
    if (VER_Parse(boardVer, &brd) != 0) {
        UPDATE_LogPrint("Invalid board version %s\n", EscapeControls(boardVer).c_str());
        return kVersionEqual;
    }
    UPDATE_LogPrint(
        "Image version %s (Type %s, Value %s, L/C %d), Board version %s (Type %s, Value %s, L/C "
        "%d)\n",
        EscapeControls(imageVer).c_str(), EscapeControls(img.Type).c_str(),
        EscapeControls(img.Value).c_str(), img.LcFlag, EscapeControls(boardVer).c_str(),
        EscapeControls(brd.Type).c_str(), EscapeControls(brd.Value).c_str(), brd.LcFlag);

    const bool wide = brd.BaseWidth == 6;
    size_t typeLen;
    size_t valueLen;
    if (img.LcFlag == 2 || brd.LcFlag != 2) {
        typeLen = wide ? 6 : 5;
        valueLen = 9;
        if (brd.LcFlag == 1 && img.LcFlag == 0 && memcmp(brd.LNumber, kLimitLNumber, 2) >= 0) {
            UPDATE_LogPrint("Board version limit update L%s\n", EscapeControls(brd.LNumber).c_str());
            return kVersionOlder;
        }
    } else {
        // A board with a C part and no L part: only the type code and the
        // value up to the L number count.
        typeLen = wide ? 3 : 2;
        valueLen = 7;
    }
    if (strncmp(img.Type, brd.Type, typeLen) != 0) {
        return kVersionOlder;
    }
    int cmp = memcmp(img.Value, brd.Value, valueLen);
    return cmp > 0 ? kVersionNewer : (cmp == 0 ? kVersionEqual : kVersionOlder);
}
