#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/params.h"
#include "package/package.h"
#include "package/validity.h"
#include "pkg_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/case_name.h"

using namespace pkgtest;
using testkit::WriteFile;

namespace {

std::string g_board = "BOARD-A";
// The version record in the scratch directory, the board type from g_board.
class InstalledFacts : public testsupport::MovedPaths {
public:
    // snprintf cuts a long g_board to the buffer and ends it with a NUL. Reading cannot fail here:
    // 0 is returned whatever g_board holds.
    int ReadBoardType(char (&buf)[kBoardTypeSize]) override {
        snprintf(buf, sizeof buf, "%s", g_board.c_str());
        return 0;
    }
};

// A 1280-byte list block holding text (cut at the block end).
std::vector<char> ListBlock(const std::string& text) {
    // Zero filling ends a short text with NULs, while a text of 1280 or more characters leaves a
    // block without any NUL. Both kinds are needed by the cases below.
    std::vector<char> block(kCompatSize, '\0');
    memcpy(block.data(), text.data(), std::min(text.size(), block.size()));
    return block;
}

// Puts last at position n behind n - 1 fillers. Entries(65, "BOARD-A") is 574 characters long,
// well inside the 1280-byte block, so a refusal there comes from the limit on entries and not from
// the cut at the block end.
std::string Entries(int n, const std::string& last) {
    std::string s;
    for (int i = 1; i < n; ++i) {
        s += "OTHER-" + std::to_string(i) + "$";
    }
    return s + last;
}

struct CompatCase {
    const char* name;
    std::string list;
    const char* board;
    int expect;
};

class CheckCompat : public ScratchTest, public testing::WithParamInterface<CompatCase> {};

TEST_P(CheckCompat, Result) {
    std::vector<char> block = ListBlock(GetParam().list);
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckCompat(block.data(), GetParam().board), GetParam().expect);
    // The expected output is derived from the result: a match prints nothing, a refusal prints
    // exactly one line.
    EXPECT_EQ(testkit::GetCapturedStdout(),
              GetParam().expect == 0 ? "" : "Board type is not compatible.\n");
    // The check only reads the list.
    EXPECT_EQ(block, ListBlock(GetParam().list));
}

// Entries are compared whole up to 19 characters: "BOARD" and "BOARD-A" differ in both directions,
// but two names that share their first 19 characters match whatever follows. Empty entries are
// skipped over without ending the search. ListWithoutNul fills the block exactly (1270 + 1 + 9 =
// 1280), so the last entry must be ended by the block size. EntryCutAtBlockEnd leaves room for
// just "BOAR" after 1276 characters, which must not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCompat,
    testing::ValuesIn(std::vector<CompatCase>{
        {"Middle", "A$BOARD-A$C", "BOARD-A", 0},
        {"Absent", "A$B$C", "BOARD-A", -1},
        {"Single", "BOARD-A", "BOARD-A", 0},
        {"ShortEntryIsExact", "BOARD", "BOARD-A", -1},
        {"ShortBoardIsExact", "BOARD-A", "BOARD", -1},
        {"NineteenCharactersDecide", "0123456789ABCDEFGHI-entry", "0123456789ABCDEFGHI-board", 0},
        {"DifferenceAtCharacter19", "0123456789ABCDEFGHX", "0123456789ABCDEFGHI", -1},
        {"Entry64", Entries(64, "BOARD-A"), "BOARD-A", 0},
        {"Entry65NeverExamined", Entries(65, "BOARD-A"), "BOARD-A", -1},
        {"EmptyList", "", "Unknown", -1},
        {"EmptyEntries", "$$BOARD-A$", "BOARD-A", 0},
        {"ListWithoutNul", std::string(1270, 'x') + "$BOARD-A12", "BOARD-A12", 0},
        {"EntryCutAtBlockEnd", std::string(1275, 'x') + "$BOARD-A12", "BOARD-A12", -1},
    }),
    testkit::CaseName());

TEST_F(ScratchTest, CompatLogLines) {
    // The second entry has 23 characters but is logged with 19, the part that takes part in the
    // comparison. Each examined entry gets its line before the verdict, so the mismatch X shows up
    // too.
    std::vector<char> block = ListBlock("X$0123456789ABCDEFGHIJKLM");
    StartLog();
    EXPECT_EQ(UPDATE_CheckCompat(block.data(), "0123456789ABCDEFGHI"), 0);
    EXPECT_EQ(LoggedText(),
              "Get compatible board type: X, pszBoardType: 0123456789ABCDEFGHI\n"
              "Get compatible board type: 0123456789ABCDEFGHI, pszBoardType: 0123456789ABCDEFGHI\n"
              "Board Compatible\n");
}

class CheckValidTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        record_ = Path("version");
        sys_.moved[kVersionFile] = record_;
        sys_.moved[kVersionFallback] = record_;
        g_board = "BOARD-A";
    }
    void Installed(const std::string& pub, const std::string& inner) {
        WriteFile(record_, "PUB: " + pub + "\nNEW: " + pub + "N\nINN: " + inner + "\n");
    }
    int Check(const std::string& headText, const std::string& list, uint16_t force,
              uint16_t check, uint16_t type, uint32_t* crc) {
        memset(head_, 0, sizeof head_);
        memcpy(head_, headText.data(), std::min(headText.size(), sizeof head_));
        compat_ = ListBlock(list);
        UpdateParams params{};
        params.ForceFlag = force;
        params.CheckFlag = check;
        params.UpdateType = type;
        return UPDATE_CheckValid(values_, VersionRuleFor(params), head_, compat_.data(), crc);
    }
    // A new run's values for each case.
    RunValues values_;
    std::string record_;
    InstalledFacts sys_;
    char head_[kHeadSize];
    std::vector<char> compat_;
};

// One installed state, one package and one set of flags. The package strings become the first and
// third fields of the head, and force, check and type go into UpdateParams unchanged.
struct ValidCase {
    const char* name;
    const char* installedPub;
    const char* installedInner;
    const char* pkgInner;
    const char* pkgPub;
    const char* board;
    uint16_t force;
    uint16_t check;
    uint16_t type;
    int expect;
    const char* lastLine;  // end of what is printed
};

class CheckValid : public CheckValidTest, public testing::WithParamInterface<ValidCase> {};

TEST_P(CheckValid, Decision) {
    const ValidCase& c = GetParam();
    Installed(c.installedPub, c.installedInner);
    g_board = c.board;
    uint32_t crc = 0;
    // The fourth field is 77 in each case, which lets the test see that the head was parsed even
    // when the package is refused.
    const std::string head = std::string(c.pkgInner) + "$x$" + c.pkgPub + "$77$key$";
    testkit::CaptureStdout();
    EXPECT_EQ(Check(head, "BOARD-A$BOARD-B", c.force, c.check, c.type, &crc), c.expect);
    const std::string out = testkit::GetCapturedStdout();
    const std::string last = c.lastLine;
    // Stops the test when the output is too short; otherwise the subtraction below would wrap
    // around and substr would throw. An empty lastLine passes with any output.
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_EQ(crc, 77u);
}

constexpr const char* kNotNewer =
    "Local version bigger than or equal as update version, not need update!\n";

// Without force the package must be strictly newer: equal, older and unparsable versions all give
// -7. Force skips that comparison and the forbidden inner pairs, but not the board check, which
// still gives -8. The forbidden pairs carry a newer public version, B0130 over B0129, so -13 can
// only come from the inner versions; 15 characters decide, so the endings -x and -y do not matter
// though they are printed. With type 0x42 an older package passes, unless the check flag is set,
// which brings the comparison back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckValid,
    testing::ValuesIn(std::vector<ValidCase>{
        {"Newer", "B0129P30", "KQLTV700R013B03", "KQLTV700R013B04", "B0129P31", "BOARD-A", 0, 0,
         0x02, 0, "L/C 0)\n"},
        {"Equal", "B0129P30", "KQLTV700R013B03", "KQLTV700R013B04", "B0129P30", "BOARD-A", 0, 0,
         0x02, -7, kNotNewer},
        {"Older", "B0129P30", "KQLTV700R013B03", "KQLTV700R013B04", "B0128", "BOARD-A", 0, 0,
         0x02, -7, kNotNewer},
        {"UnparsablePackage", "B0129P30", "I", "I", "garbage", "BOARD-A", 0, 0, 0x02, -7,
         kNotNewer},
        {"Incompatible", "B0129P30", "I", "I", "B0130", "BOARD-X", 0, 0, 0x02, -8,
         "Board type is not compatible.\n"},
        {"ForcedIncompatible", "B0129P30", "I", "I", "B0130", "BOARD-X", 1, 0, 0x02, -8,
         "Board type is not compatible.\n"},
        {"ForcedOlder", "B0129P30", "I", "I", "B0101", "BOARD-B", 1, 0, 0x02, 0, ""},
        {"ForbiddenPair", "B0129", "PQLTV900R012B70", "PQLTV900R012B01", "B0130", "BOARD-A", 0, 0,
         0x02, -13, "Local version is PQLTV900R012B70, but New version is PQLTV900R012B01\n"},
        {"ForbiddenPairReversed", "B0129", "KQLTV700R016B13", "KQLTV700R016B70", "B0130",
         "BOARD-A", 0, 0, 0x02, -13,
         "Local version is KQLTV700R016B13, but New version is KQLTV700R016B70\n"},
        {"ForbiddenOn15Characters", "B0129", "PQLTV900R016B70-x", "PQLTV900R016B01-y", "B0130",
         "BOARD-A", 0, 0, 0x02, -13,
         "Local version is PQLTV900R016B70-x, but New version is PQLTV900R016B01-y\n"},
        {"ForcedForbiddenPair", "B0129", "PQLTV900R012B70", "PQLTV900R012B01", "B0101",
         "BOARD-A", 1, 0, 0x02, 0, ""},
        {"FirstStageOlderLeftToRelaunch", "B0129P30", "I", "I", "B0101", "BOARD-A", 0, 0, 0x42, 0,
         ""},
        {"FirstStageCheckOnlyCompares", "B0129P30", "I", "I", "B0101", "BOARD-A", 0, 1, 0x42, -7,
         kNotNewer},
        // -force wins over the first stage: not even a forbidden pair is refused.
        {"ForcedFirstStageForbiddenPair", "B0129", "PQLTV900R012B70", "PQLTV900R012B01", "B0101",
         "BOARD-A", 1, 0, 0x42, 0, ""},
    }),
    testkit::CaseName());

TEST_F(CheckValidTest, HeadAndListAreCutInPlaceAndValuesKept) {
    Installed("B0129P30", "KQLTV700R013B03");
    uint32_t crc = 0;
    testkit::CaptureStdout();
    ASSERT_EQ(Check("KQLTV700R013B04$f1$B0129P31$123$secret$ECI$more", "BOARD-B$BOARD-A", 0, 0,
                    0x02, &crc),
              0);
    testkit::GetCapturedStdout();
    EXPECT_EQ(crc, 123u);
    EXPECT_STREQ(head_, "KQLTV700R013B04");
    EXPECT_EQ(std::string(head_, 48), std::string("KQLTV700R013B04\0f1\0B0129P31\0" "123\0secret\0ECI\0more",
                                                  48));
    EXPECT_STREQ(compat_.data(), "BOARD-B");
    EXPECT_EQ(std::string(compat_.data(), 16), std::string("BOARD-B\0BOARD-A\0", 16));

    const RunValues& v = values_;
    EXPECT_STREQ(v.LocalPubVersion.c_str(), "B0129P30");
    EXPECT_STREQ(v.LocalNewPubVersion.c_str(), "B0129P30N");
    EXPECT_STREQ(v.LocalInnerVersion.c_str(), "KQLTV700R013B03");
    EXPECT_STREQ(v.PubVersion.c_str(), "B0129P31");
    EXPECT_STREQ(v.EncryptMarker.c_str(), "ECI");
    EXPECT_TRUE(PackageIsEncrypted(v));
    EXPECT_STREQ(v.KeySeed.c_str(), "KQLTV700R013B04B0129P31secret");

    ClearDecryptState(values_);
    EXPECT_FALSE(PackageIsEncrypted(v));
    EXPECT_EQ(std::string(v.KeySeed.buf, sizeof v.KeySeed.buf), std::string(65, '\0'));
}

TEST_F(CheckValidTest, ValidationIsLoggedWithoutTheKeySeed) {
    Installed("B0129P30", "KQLTV700R013B03");
    uint32_t crc = 0;
    StartLog();
    testkit::CaptureStdout();
    ASSERT_EQ(Check("INNER$f1$B0129P31$1$secret$", "BOARD-A", 0, 0, 0x02, &crc), 0);
    const std::string out = testkit::GetCapturedStdout();
    const std::string log = LoggedText();
    EXPECT_NE(log.find("BoardType:BOARD-A, \nLocal InnerVersion: KQLTV700R013B03, \nImage "
                       "InnerVersion: INNER, \nLocal PubVersion: B0129P30, \nImage PubVersion: "
                       "B0129P31\n"),
              std::string::npos)
        << log;
    // The fifth head field goes into the key seed, so it must reach neither the log nor the
    // screen.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

struct FieldCase {
    const char* name;
    std::string head;
    uint32_t crc;        // expected after, starting from 4242
    const char* marker;  // expected marker
    std::string keySeed;
};

class HeadFieldsCase : public CheckValidTest, public testing::WithParamInterface<FieldCase> {};

TEST_P(HeadFieldsCase, Parsed) {
    Installed("B0129P30", "I");
    uint32_t crc = 4242;
    testkit::CaptureStdout();
    (void)Check(GetParam().head, "BOARD-A", 1, 0, 0x02, &crc);
    testkit::GetCapturedStdout();
    EXPECT_EQ(crc, GetParam().crc);
    EXPECT_STREQ(values_.EncryptMarker.c_str(), GetParam().marker);
    EXPECT_EQ(std::string(values_.KeySeed.c_str()), GetParam().keySeed);
}

// A missing number field leaves crc at 4242, while an empty one sets it to 0. At most ten digits
// are used, so 12345678901 becomes 1234567890, and larger values wrap: 4294967297 - 4294967296 =
// 1. The seed stops at 64 characters: 60 + 3 for PUB leaves room for just the k of key.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadFieldsCase,
    testing::ValuesIn(std::vector<FieldCase>{
        {"NoCrcField", "IN$f$PUB", 4242, "", "INPUB"},
        {"EmptyCrcField", "IN$f$PUB$$k", 0, "", "INPUBk"},
        {"ElevenDigitsCut", "IN$f$PUB$12345678901$k$ECI", 1234567890, "ECI", "INPUBk"},
        {"TakenModulo2To32", "IN$f$PUB$4294967297$k$ECI", 1, "ECI", "INPUBk"},
        {"Largest", "IN$f$PUB$4294967295", 4294967295u, "", "INPUB"},
        {"LeadingDigitsOnly", "IN$f$PUB$12ab$k$xECI", 12, "xECI", "INPUBk"},
        {"MarkerCutTo16", "IN$f$PUB$1$k$" + std::string(20, 'M'), 1, "MMMMMMMMMMMMMMMM",
         "INPUBk"},
        {"KeySeedCutTo64", std::string(60, 'i') + "$f$PUB$1$key", 1, "",
         std::string(60, 'i') + "PUBk"},
        {"LongInnerAlone", std::string(200, 'i') + "$f$PUB$1$key", 1, "", std::string(64, 'i')},
        {"HeadWithoutNul", std::string(100, 'i') + "$f$P$9$" + std::string(149, 'k'), 9, "",
         std::string(64, 'i')},
    }),
    testkit::CaseName());

struct HeadLogCase {
    const char* name;
    std::string head;
    std::string shown;
};

class HeadForLogCase : public testing::TestWithParam<HeadLogCase> {};

TEST_P(HeadForLogCase, KeyTextMasked) {
    std::string block = GetParam().head;
    // HeadForLog gets a pointer without a length, so the block has to be full size even for a
    // short head.
    block.resize(kHeadSize, '\0');
    EXPECT_EQ(HeadForLog(block.data()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadForLogCase,
    testing::ValuesIn(std::vector<HeadLogCase>{
        {"SixFields", "IN$f$PUB$12$s3cret$ECI", "IN$f$PUB$12$******$ECI"},
        {"KeyTextLast", "IN$f$PUB$12$s3cret", "IN$f$PUB$12$******"},
        {"EmptyKeyText", "IN$f$PUB$12$$ECI", "IN$f$PUB$12$******$ECI"},
        // The count of asterisks does not follow the key text's length.
        {"OneCharacterKeyText", "IN$f$PUB$12$k$ECI", "IN$f$PUB$12$******$ECI"},
        {"LongKeyText", "IN$f$PUB$12$" + std::string(40, 'k') + "$ECI",
         "IN$f$PUB$12$******$ECI"},
        {"NoKeyText", "IN$f$PUB$12", "IN$f$PUB$12"},
        {"WithoutNul", std::string(100, 'i') + "$f$P$9$" + std::string(149, 'k'),
         std::string(100, 'i') + "$f$P$9$******"},
    }),
    testkit::CaseName());

TEST_F(CheckValidTest, HeadWithoutNulReadsAsTextAfterwards) {
    Installed("B0129P30", "I");
    uint32_t crc = 0;
    const std::string head(256, 'h');
    testkit::CaptureStdout();
    (void)Check(head, "BOARD-A", 1, 0, 0x02, &crc);
    testkit::GetCapturedStdout();
    EXPECT_EQ(strnlen(head_, sizeof head_), 255u);
    EXPECT_EQ(std::string(values_.KeySeed.c_str()), std::string(64, 'h'));
}

TEST_F(CheckValidTest, MissingRecordStopsFirst) {
    uint32_t crc = 5;
    StartLog();
    testkit::CaptureStdout();
    EXPECT_EQ(Check("IN$f$B0130$1$k$ECI", "BOARD-A", 1, 0, 0x02, &crc), -7);
    EXPECT_EQ(testkit::GetCapturedStdout(), "open version file error\n");
    EXPECT_EQ(LoggedText(), "open version file error\nget Currentversion failed!\n");
    EXPECT_EQ(crc, 5u);
    EXPECT_STREQ(head_, "IN$f$B0130$1$k$ECI");
    EXPECT_FALSE(PackageIsEncrypted(values_));
}

struct ModelCase {
    const char* name;
    const char* localInner;
    const char* localPub;
    const char* pkgPub;
    int expect;
};

class NeedCopyModel : public testing::TestWithParam<ModelCase> {};

TEST_P(NeedCopyModel, Rule) {
    RunValues v;
    v.LocalInnerVersion.Assign(GetParam().localInner);
    v.LocalPubVersion.Assign(GetParam().localPub);
    v.PubVersion.Assign(GetParam().pkgPub);
    testkit::CaptureStdout();
    EXPECT_EQ(UPDATE_NeedCopyModel(v), GetParam().expect);
    EXPECT_EQ(testkit::GetCapturedStdout(),
              GetParam().expect == 1 ? "\nneed to cp Mmodel to 20G\n" : "");
}

// The answer is 1 when the installed version is at most B0129P30, the package is above it and the
// inner version belongs to a listed device. A step from B0129P30 to B0129P31 crosses the limit;
// starting at B0129P31 does not. Text after the 15-character inner version is ignored, and a
// missing P part does not count as above.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeedCopyModel,
    testing::ValuesIn(std::vector<ModelCase>{
        {"CrossesTheLimit", "KQLTV700R013B03", "B0129P30", "B0129P31", 1},
        {"AlreadyAbove", "KQLTV700R013B03", "B0129P31", "B0130P00", 0},
        {"OtherDevice", "XQLTV700R013B03", "B0129P30", "B0130", 0},
        {"SecondDeviceMainNumber", "MQLTV700R011B11-extra", "B0128", "B0130", 1},
        {"StaysBelow", "MQLTV700R011B11", "B0129P30", "B0129P30", 0},
        {"PackageWithoutPPart", "KQLTV700R013B03", "B0129", "B0129", 0},
        {"ShortVersions", "KQLTV700R013B03", "B0", "B0130", 1},
    }),
    testkit::CaseName());

}  // namespace
