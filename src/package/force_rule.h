// The boot loader force rule: installed software generations that need a
// newer boot loader before a newer package runs, as a fixed table.
#pragma once

#include <cstddef>

// One row: it fires when the installed inner version is listed, the package
// public version is at or above MainFrom / PFrom and the boot loader revision
// is below RevisionBelow, each compared as two characters of text.
struct BootLoaderForceRule {
    static constexpr size_t kMaxInstalled = 4;
    const char* Installed[kMaxInstalled];  // inner versions, null after the last
    const char* MainFrom;                  // package characters 4-5 at or above
    const char* PFrom;                     // then characters 7-8; null: not looked at
    const char* RevisionBelow;             // revision characters 3-4 below
};

inline constexpr BootLoaderForceRule kBootLoaderForceRules[] = {
    {.Installed = {"KQLTV700R014B02", "KQLTV700R014B03", "KQLTV700R017B09", "KQLTV700R017B10"},
     .MainFrom = "18", .PFrom = "76", .RevisionBelow = "07"},
    {.Installed = {"KQLTV700R016B13"}, .MainFrom = "39", .PFrom = "20", .RevisionBelow = "06"},
    {.Installed = {"KQLTV700R011B15", "KQLTV700R011B16"},
     .MainFrom = "03", .PFrom = nullptr, .RevisionBelow = "07"},
    {.Installed = {"PQLTV900R016B01", "PQLTV900R016B02", "PQLTV900R016B03"},
     .MainFrom = "39", .PFrom = "10", .RevisionBelow = "02"},
};

// The versions the rule looks at.
struct BootLoaderFacts {
    const char* InstalledInner;  // installed inner version (first 15 characters count)
    const char* PackagePub;      // package public version
};

// True when the version conditions of some row hold, so that the boot
// loader revision is worth reading.
[[nodiscard]] bool BootLoaderVersionsMatch(const BootLoaderFacts& facts);

// The first row (1-based) that fires for these versions and the boot loader
// revision text, or 0.
[[nodiscard]] int BootLoaderForceRow(const BootLoaderFacts& facts, const char* revision);
