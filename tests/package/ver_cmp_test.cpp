#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "package/ver_cmp.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

struct ParseCase {
    const char* name;
    const char* version;
    int expect;
    // The defaults let refused versions be listed with their result alone; Fields returns before
    // reading these members when expect is not 0.
    const char* type = "";
    const char* value = "";
    int lc = 0;
    int base = 0;
};

class VerParse : public testing::TestWithParam<ParseCase> {};

TEST_P(VerParse, Fields) {
    const ParseCase& c = GetParam();
    VerInfo info{};
    ASSERT_EQ(VER_Parse(c.version, &info), c.expect);
    if (c.expect != 0) {
        return;
    }
    EXPECT_STREQ(info.Type, c.type);
    EXPECT_STREQ(info.Value, c.value);
    EXPECT_EQ(info.LcFlag, c.lc);
    EXPECT_EQ(info.BaseWidth, c.base);
}

// Value is one digit for the kind and two characters each for main number, P, L and C:
// B0129P30L05CABC07 gives 4 29 30 05 07. Absent parts are filled with zeros, and Type ends with
// the three letters after C or 000. The flag is 1 with an L part, 2 with C alone and 0 otherwise.
// Parts must come in the order P, L, C.
INSTANTIATE_TEST_SUITE_P(
    Grammar, VerParse,
    testing::ValuesIn(std::vector<ParseCase>{
        {"AllParts", "B0129P30L05CABC07", 0, "01ABC", "429300507", 1, 5},
        {"CWithoutL", "B0129P30CABC07", 0, "01ABC", "429300007", 2, 5},
        {"BaseOnly", "B0129", 0, "01000", "429000000", 0, 5},
        {"KindD", "D0101", 0, "01000", "001000000", 0, 5},
        {"KindFWithL", "F0101L03", 0, "01000", "501000300", 1, 5},
        {"KindR", "R0101P02", 0, "01000", "401020000", 0, 5},
        {"LThenC", "A0101L02CXYZ09", 0, "01XYZ", "101000209", 1, 5},
        {"SixBase", "B01A29P30", 0, "01A000", "429300000", 0, 6},
        {"SixBaseEnd", "T01X29", 0, "01X000", "229000000", 0, 6},
        // A 5-character base with an odd sixth character reads as 6 wide.
        {"UnexpectedSixth", "B0129XP30", 0, "012000", "49X300000", 0, 6},
        {"NumbersAsTheyAre", "B01ZZPQQ", 0, "01000", "4ZZQQ0000", 0, 5},
        {"AfterCNotExamined", "B0129CABC07XYZ", 0, "01ABC", "429000007", 2, 5},
        {"BadKind", "X0129", -1},
        {"LowerKind", "b0129", -1},
        {"NoBase", "B0129QQ", -1},
        {"AfterPNotAllowed", "B0129P30X", -1},
        {"PAfterL", "B0129L05P30", -1},
        {"AfterLNotAllowed", "B0129L05X", -1},
        {"PartCutByEnd", "B0129P3", -1},
        {"CPartCut", "B0129CAB", -1},
        {"ShorterThanBase", "B01", -1},
        {"Empty", "", -1},
    }),
    testkit::CaseName());

struct CompareCase {
    const char* name;
    const char* image;
    const char* board;
    int expect;
    std::string output;  // a regular expression for everything printed
};

class VerCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(VerCompare, Result) {
    const CompareCase& c = GetParam();
    testkit::CaptureStdout();
    EXPECT_EQ(VER_Compare(c.image, c.board), c.expect);
    const std::string out = testkit::GetCapturedStdout();
    // regex_match must cover the whole output, so an extra line fails the case and an empty
    // pattern demands silence.
    EXPECT_TRUE(std::regex_match(out, std::regex(c.output))) << out;
}

// The report line of two parsed versions.
const std::string kAny = R"(Image version [^\n]* \(Type \w+, Value \w+, L/C \d\), Board version [^\n]*\n)";

// A trailing T on either side gives 1 before any parsing, even for garbageT. A board at L70 or L85
// refuses an image without L, though B0199 is higher; L69 does not. If only the board has a C
// part, its letters and number are ignored. Unparsable input gives 0, which UPDATE_CheckValid
// treats as not newer.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerCompare,
    testing::ValuesIn(std::vector<CompareCase>{
        {"Equal", "B0129P30", "B0129P30", 0, kAny},
        {"ImageTestBuild", "B0128T", "B0199", 1, ""},
        {"BoardTestBuild", "B0128", "B0199T", 1, ""},
        {"GarbageTestBuild", "garbageT", "B0129", 1, ""},
        {"NewerMain", "B0130", "B0129P30", 1, kAny},
        {"OlderMain", "B0128P99", "B0129", -1, kAny},
        {"NewerP", "B0129P31", "B0129P30", 1, kAny},
        {"KindOrdersFirst", "R0101", "C0199", 1, kAny},
        {"BAndRAreOneKind", "R0129P30", "B0129P30", 0, kAny},
        {"OtherType", "B0229", "B0129", -1, kAny},
        {"BothCOtherCustomer", "B0129P30CABC08", "B0129P30CXYZ07", -1, kAny},
        {"BothCSameCustomer", "B0129P30CABC08", "B0129P30CABC07", 1, kAny},
        {"LimitL70", "B0199", "B0129L70", -1, kAny + "Board version limit update L70\n"},
        {"LimitL85", "B0199P99", "B0129P30L85", -1, kAny + "Board version limit update L85\n"},
        {"BelowLimitL69", "B0199", "B0129L69", 1, kAny},
        {"ImageWithLPassesLimit", "B0130L01", "B0129L70", 1, kAny},
        {"BoardCOnlyIgnoresCNumber", "B0129P30", "B0129P30CABC99", 0, kAny},
        {"BoardCOnlyIgnoresCustomer", "B0129P31", "B0129P30CXYZ99", 1, kAny},
        {"BoardCOnlyImageWithL", "B0129P30L05", "B0129P30CABC07", 1, kAny},
        {"BoardCOnlyOlderImage", "B0129P29L99", "B0129P30CABC00", -1, kAny},
        {"SixBaseNewer", "B01A29P30", "B01A28", 1, kAny},
        {"MixedBaseWidths", "B0129", "B01A29", -1, kAny},
        {"InvalidImage", "X0129", "B0129", 0, "Invalid img version X0129\n"},
        {"InvalidBoard", "B0129", "Unknown", 0, "Invalid board version Unknown\n"},
        {"EmptyImage", "", "B0129", 0, "Invalid img version \n"},
    }),
    testkit::CaseName());

TEST(VerCompareReport, LineShowsBothParses) {
    testkit::CaptureStdout();
    // The image has the higher value, 429300507 against 428000000, yet the result is -1 because
    // the types differ.
    EXPECT_EQ(VER_Compare("B0129P30L05CABC07", "B01A28"), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Image version B0129P30L05CABC07 (Type 01ABC, Value 429300507, L/C 1), Board "
              "version B01A28 (Type 01A000, Value 428000000, L/C 0)\n");
}

// A null argument gives -1, unlike an unparsable string, which gives 0.
TEST(VerCompareReport, MissingArgument) {
    EXPECT_EQ(VER_Compare(nullptr, "B0129"), -1);
    EXPECT_EQ(VER_Compare("B0129", nullptr), -1);
}

struct CharsCase {
    const char* name;
    const char* text;
    size_t pos;
    const char* lit;
    int sign;  // -1, 0 or 1
};

class VersionChars : public testing::TestWithParam<CharsCase> {};

TEST_P(VersionChars, ComparesTwoCharactersAtThePosition) {
    const CharsCase& c = GetParam();
    const int r = CompareVersionChars(c.text, c.pos, c.lit);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, VersionChars,
    testing::ValuesIn(std::vector<CharsCase>{
        {"MainEqual", "B0122P15", 3, "22", 0},
        {"MainBelow", "B0121P30", 3, "22", -1},
        {"MainAbove", "B0123P00", 3, "22", 1},
        {"PAtSixBelow", "B0122P14", 6, "15", -1},
        {"PAtSixEqual", "B0122P15", 6, "15", 0},
        // Only the two characters count, not what follows them.
        {"LaterCharactersIgnored", "B0122P159", 6, "15", 0},
        // The end reads as NUL: below any character.
        {"OneCharacterLeft", "B012", 3, "22", -1},
        {"PastTheEnd", "B01", 6, "15", -1},
        {"EmptyText", "", 0, "00", -1},
        // An unread revision: "kn" of "Unknown" sorts above any number.
        {"LettersAboveDigits", "Unknown", 2, "58", 1},
        {"RevisionBelow", "1057abc", 2, "58", -1},
    }),
    testkit::CaseName());

struct MainPCase {
    const char* name;
    const char* pub;
    const char* main;
    const char* p;  // nullptr: the main number only
    int sign;       // -1, 0 or 1
};

class PubMainP : public testing::TestWithParam<MainPCase> {};

TEST_P(PubMainP, ComparesTheMainNumberThenThePNumber) {
    const MainPCase& c = GetParam();
    const int r = ComparePubMainP(c.pub, c.main, c.p);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, PubMainP,
    testing::ValuesIn(std::vector<MainPCase>{
        {"Equal", "B0118P76", "18", "76", 0},
        // A higher main number wins whatever the P number.
        {"MainAboveLowerP", "B0119P00", "18", "76", 1},
        {"MainBelowHigherP", "B0117P99", "18", "76", -1},
        {"SameMainPBelow", "B0118P75", "18", "76", -1},
        {"SameMainPAbove", "B0118P77", "18", "76", 1},
        {"MainOnlyIgnoresP", "B0103P00", "03", nullptr, 0},
        // Without a P part the P number reads as NUL: below any threshold.
        {"NoPPart", "B0118", "18", "00", -1},
    }),
    testkit::CaseName());

}  // namespace
