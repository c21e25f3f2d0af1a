#include "package/force_rule.h"

#include <cstring>

#include "package/ver_cmp.h"

namespace {

constexpr size_t kInnerCompareChars = 15;

bool IsListed(const BootLoaderForceRule& row, const char* inner) {
    const size_t len = strnlen(inner, kInnerCompareChars);
    for (const char* v : row.Installed) {
        if (v != nullptr && strlen(v) == len && strncmp(inner, v, len) == 0) {
            return true;
        }
    }
    return false;
}

bool VersionConditionsHold(const BootLoaderForceRule& row, const BootLoaderFacts& f) {
    return IsListed(row, f.InstalledInner) &&
           ComparePubMainP(f.PackagePub, row.MainFrom, row.PFrom) >= 0;
}

}  // namespace

bool BootLoaderVersionsMatch(const BootLoaderFacts& facts) {
    for (const BootLoaderForceRule& row : kBootLoaderForceRules) {
        if (VersionConditionsHold(row, facts)) {
            return true;
        }
    }
    return false;
}

int BootLoaderForceRow(const BootLoaderFacts& facts, const char* revision) {
    int n = 0;
    for (const BootLoaderForceRule& row : kBootLoaderForceRules) {
        ++n;
        if (VersionConditionsHold(row, facts) &&
            CompareVersionChars(revision, 2, row.RevisionBelow) < 0) {
            return n;
        }
    }
    return 0;
}
