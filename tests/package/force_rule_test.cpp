// The boot loader force table: the four rows and their edges, and whether
// the versions alone make the revision worth reading.
#include <gtest/gtest.h>

#include <ostream>

#include "package/force_rule.h"
#include "testkit/case_name.h"

namespace {

struct RuleCase {
    const char* name;
    const char* installed;
    const char* pub;       // characters 4-5 main number, 7-8 P number
    const char* revision;  // characters 3-4 compared
    int row;
    bool versions;  // some row's version conditions hold
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

const RuleCase kRuleCases[] = {
    {"Row1Fires", "KQLTV700R014B02", "B0118P76", "RV06", 1, true},
    {"Row1OtherInstalled", "KQLTV700R017B10", "B0118P76", "RV06", 1, true},
    {"Row1PNumberBelow", "KQLTV700R014B02", "B0118P75", "RV06", 0, false},
    {"Row1HigherMainAnyP", "KQLTV700R014B03", "B0119P00", "RV06", 1, true},
    {"Row1RevisionAtLimit", "KQLTV700R014B02", "B0118P76", "RV07", 0, true},
    {"Row2Fires", "KQLTV700R016B13", "B0139P20", "RV05", 2, true},
    {"Row2RevisionAtLimit", "KQLTV700R016B13", "B0139P20", "RV06", 0, true},
    {"Row3AnyP", "KQLTV700R011B15", "B0103P00", "RV05", 3, true},
    {"Row3MainBelow", "KQLTV700R011B16", "B0102P99", "RV05", 0, false},
    {"Row4Fires", "PQLTV900R016B03", "B0139P10", "RV01", 4, true},
    {"Row4PNumberBelow", "PQLTV900R016B01", "B0139P09", "RV01", 0, false},
    // "Unknown": characters 3-4 "kn" compare above every limit.
    {"UnreadableRevision", "KQLTV700R014B02", "B0118P76", "Unknown", 0, true},
    {"InstalledNotListed", "KQLTV700R015B02", "B0118P76", "RV06", 0, false},
    // Only the first 15 characters of the installed version count.
    {"InstalledWithSuffix", "KQLTV700R014B02.201201", "B0118P76", "RV06", 1, true},
    // A listed version's beginning is not that version.
    {"InstalledCutShort", "KQLTV700R014B0", "B0118P76", "RV06", 0, false},
    {"InstalledEmpty", "", "B0118P76", "RV06", 0, false},
    // A package version cut before its P number is below every P threshold.
    {"PackageWithoutP", "KQLTV700R014B02", "B0118", "RV06", 0, false},
    {"Row3PackageWithoutP", "KQLTV700R011B15", "B0103", "RV06", 3, true},
};

class BootLoaderRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BootLoaderRule, FiresOnItsRowOnly) {
    const RuleCase& c = GetParam();
    const BootLoaderFacts facts{.InstalledInner = c.installed, .PackagePub = c.pub};
    EXPECT_EQ(BootLoaderForceRow(facts, c.revision), c.row);
    EXPECT_EQ(BootLoaderVersionsMatch(facts), c.versions);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLoaderRule, ::testing::ValuesIn(kRuleCases),
                         testkit::CaseName());

}  // namespace
