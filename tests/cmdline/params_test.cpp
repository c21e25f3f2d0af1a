#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/params.h"
#include "board_profile.h"
#include "flash/layout.h"
#include "testkit/argv.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

// One command line and the state it must leave. The fields are compared on failing rows too, so a
// row with result -1 also fixes what the record holds after the refusal.
struct ParseCase {
    const char* name;
    std::vector<const char*> words;  // after the program name
    int result;
    // Component bits. Under profile 9 "all" gives 0x83, and an accepted transfer adds 0x40, making
    // 0xC3. The -loop row ends without that bit (0x02), and the row that stops at a missing value
    // keeps plain 0x83.
    uint16_t updateType;
    // 30 unless a version word changes it: -v gives 20 and -i gives 0.
    uint16_t showMode;
    // 0 is both TFTP and the value left when no transfer is named, as in the Help row, so it can't
    // tell the two apart.
    uint16_t transType;
    uint16_t rebootFlag;
    // Set by -local as well as by -P, since both supply a directory.
    uint16_t pathFlag;
    // Words the parser did not recognise, each followed by a blank: "-web x all" leaves "-web x "
    // because "all" is still taken as a component.
    const char* freeWords;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { ASSERT_EQ(SelectBoardProfile(), 0); }
};

// What one parse produced. result has no initialiser; Parse assigns it before returning.
struct Parsed {
    int result;
    UpdateParams params{};
    FreeWordsText freeWords;
};

// Puts "update" in front as the program name, so the parser's options start at index 1. The
// argument strings die when this returns, while the callers read the record afterwards; the record
// must therefore not point into argv.
Parsed Parse(const std::vector<const char*>& words) {
    std::vector<std::string> all{"update"};
    all.insert(all.end(), words.begin(), words.end());
    testkit::Argv args(std::move(all));
    Parsed p;
    p.result = ParseUpdateArgs(args.argc(), args.argv(), &p.params, &p.freeWords);
    return p;
}

TEST_P(ParseTest, FillsTheRecord) {
    const ParseCase& c = GetParam();
    Parsed p = Parse(c.words);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.params.UpdateType, c.updateType);
    EXPECT_EQ(p.params.ShowMode, c.showMode);
    EXPECT_EQ(p.params.TransType, c.transType);
    EXPECT_EQ(p.params.RebootFlag, c.rebootFlag);
    EXPECT_EQ(p.params.PathFlag, c.pathFlag);
    EXPECT_STREQ(p.freeWords.c_str(), c.freeWords);
}

// Profile 9 supports 0xDF: no activex, so "all" gives 0x83.
const ParseCase kParseCases[] = {
    {"TftpAll", {"-tftp", "10.0.0.2", "all"}, 0, 0xC3, 30, 0, 1, 0, ""},
    {"LocalAllWaitOverridesReboot", {"-local", "/mnt/usb", "all", "-wait"}, 0, 0xC3, 30, 3, 0, 1, ""},
    {"LoopClearsFirstStage", {"-ftp", "10.0.0.2", "program", "-u", "ops", "-p", "x", "-loop"}, 0, 0x02, 30, 1, 1, 0, ""},
    {"VersionAfterComponentClearsMask", {"all", "-v"}, 0, 0x00, 20, 0, 1, 0, ""},
    {"ComponentAfterVersionKeepsMask", {"-v", "all"}, 0, 0x83, 20, 0, 1, 0, ""},
    {"InnerVersion", {"-i"}, 0, 0x00, 0, 0, 1, 0, ""},
    {"Help", {"-h"}, 0, 0x00, 30, 0, 1, 0, ""},
    {"UnsupportedComponentIgnored", {"-tftp", "10.0.0.2", "activex"}, 0, 0x40, 30, 0, 1, 0, ""},
    {"AliasesOfComponents", {"-tftp", "1.2.3.4", "u-boot.bin", "config.img", "program.img"}, 0, 0x4E, 30, 0, 1, 0, ""},
    {"TftpTooFewWords", {"-tftp", "10.0.0.2"}, -1, 0x00, 30, 0, 1, 0, ""},
    {"TftpTooManyWords", {"-tftp", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, -1, 0x00, 30, 0, 1, 0, ""},
    {"FixWrongCount", {"-fix", "a", "b"}, -1, 0x00, 30, 0, 1, 0, ""},
    {"FixRightCountIsUnknown", {"-fix", "a"}, -1, 0x40, 30, 0, 1, 0, "-fix a "},
    {"WebIsUnknown", {"-web", "x", "all"}, -1, 0xC3, 30, 0, 1, 0, "-web x "},
    {"LeadingDashToolName", {"-flashcp"}, -1, 0x40, 30, 0, 1, 0, "-flashcp "},
    {"ZeroAndOneAccepted", {"-tftp", "1.2.3.4", "0", "1", "uImage"}, 0, 0x41, 30, 0, 1, 0, ""},
    {"PathSetsPathFlag", {"-tftp", "1.2.3.4", "-P", "/srv", "uImage"}, 0, 0x41, 30, 0, 1, 1, ""},
    {"CloudUrl", {"-mycloud", "http://h/p", "all"}, 0, 0xC3, 30, 5, 1, 0, ""},
    {"MissingValueIsUsageError", {"-tftp", "10.0.0.2", "all", "-p"}, kParseUsageError, 0x83, 30, 0, 1, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Words, ParseTest, ::testing::ValuesIn(kParseCases),
                         testkit::CaseName());

// Uses no fixture, so it selects the profile itself. The first parse names no login and must yield
// the defaults; the second gives one and must replace them.
TEST(ParseFields, DefaultsAndValues) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    Parsed d = Parse({"-tftp", "10.0.0.2", "all"});
    EXPECT_STREQ(d.params.UserName.c_str(), "admin");
    EXPECT_STREQ(d.params.Password.c_str(), UPDATE_DEFAULT_FTP_PASSWORD);
    EXPECT_STREQ(d.params.RemoteAddr.c_str(), "10.0.0.2");

    Parsed v = Parse({"-ftp", "10.0.0.2", "program", "-u", "ops", "-p", "x", "-f", "-c"});
    EXPECT_STREQ(v.params.UserName.c_str(), "ops");
    EXPECT_STREQ(v.params.Password.c_str(), "x");
    EXPECT_EQ(v.params.ForceFlag, 1);
    EXPECT_EQ(v.params.CheckFlag, 1);

}

// A record parsed twice holds only what the second line says: every field
// starts from its default again, the ones of no option of that line too.
TEST(ParseFields, SecondParseStartsFromTheDefaults) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    const std::vector<std::string> second{"update", "-tftp", "1.2.3.4", "uImage"};
    testkit::Argv fresh(second);
    UpdateParams want{};
    FreeWordsText wantFree;
    ASSERT_EQ(ParseUpdateArgs(fresh.argc(), fresh.argv(), &want, &wantFree), 0);

    UpdateParams p{};
    FreeWordsText free;
    testkit::Argv first({"update", "-f", "-c", "-d", "-w", "-mycloud", "http://h/p", "-P", "/srv",
                         "-u", "ops", "-p", "x", "program", "extra"});
    ASSERT_EQ(ParseUpdateArgs(first.argc(), first.argv(), &p, &free), -1);
    ASSERT_EQ(p.ForceFlag, 1);
    ASSERT_STREQ(p.CloudUrl.c_str(), "http://h/p");
    testkit::Argv again(second);
    ASSERT_EQ(ParseUpdateArgs(again.argc(), again.argv(), &p, &free), 0);

    EXPECT_EQ(p.UpdateType, want.UpdateType);
    EXPECT_EQ(p.ShowMode, want.ShowMode);
    EXPECT_EQ(p.TransType, want.TransType);
    EXPECT_EQ(p.ForceFlag, 0);
    EXPECT_EQ(p.RebootFlag, want.RebootFlag);
    EXPECT_EQ(p.DebugFlag, want.DebugFlag);
    EXPECT_EQ(p.PathFlag, want.PathFlag);
    EXPECT_EQ(p.CheckFlag, want.CheckFlag);
    EXPECT_STREQ(p.RemoteAddr.c_str(), "1.2.3.4");
    EXPECT_STREQ(p.UserName.c_str(), want.UserName.c_str());
    EXPECT_STREQ(p.Password.c_str(), want.Password.c_str());
    EXPECT_STREQ(p.LocalPath.c_str(), "");
    EXPECT_STREQ(p.CloudUrl.c_str(), "");
    EXPECT_STREQ(free.c_str(), "");
}

// A value that fits exactly is kept whole; one character more is refused
// with the option and its limit, since a cut login, server or directory
// could only fail later. A directory leaves room for "/Program.bin".
struct LongValueCase {
    const char* name;
    const char* option;
    // Longest accepted value in characters, without the terminating null.
    size_t limit;
};

// Spellings of one option share a limit. For directories, 499 plus the 12 characters of
// "/Program.bin" makes 511, the length at which a package name is cut.
const LongValueCase kLongValueCases[] = {
    {"TftpServer", "-tftp", 31},    {"FtpServer", "-ftp", 31},      {"UserShort", "-u", 31},
    {"UserLong", "-username", 31},  {"PassShort", "-p", 31},        {"PassLong", "-password", 31},
    {"LocalDir", "-local", 499},    {"PathShort", "-P", 499},       {"PathLong", "-path", 499},
    {"CloudUrl", "-mycloud", 255},
};

class LongValueTest : public ::testing::TestWithParam<LongValueCase> {
protected:
    void SetUp() override { ASSERT_EQ(SelectBoardProfile(), 0); }
};

// The value's own text for the field it goes to.
std::string FieldOf(const UpdateParams& p, const std::string& option) {
    if (option == "-tftp" || option == "-ftp") return p.RemoteAddr.c_str();
    if (option == "-u" || option == "-username") return p.UserName.c_str();
    if (option == "-p" || option == "-password") return p.Password.c_str();
    if (option == "-mycloud") return p.CloudUrl.c_str();
    // -local, -P and -path all end up in the same field.
    return p.LocalPath.c_str();
}

// Parses each option twice, with a value at the limit and with one a character longer. Only the
// second may print, and its result is the usage error, not the plain -1 of a wrong word count.
TEST_P(LongValueTest, FitsWholeOrIsRefusedByName) {
    const LongValueCase& c = GetParam();
    // The count rules want a component word after a transfer option.
    const std::string fits(c.limit, '7');
    testkit::CaptureStdout();
    // When the option under test is itself -tftp or -ftp, the address is given twice, and the
    // later one must win for the field check to hold.
    Parsed ok = Parse({"-tftp", "1.2.3.4", "all", c.option, fits.c_str()});
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(FieldOf(ok.params, c.option), fits);

    const std::string over(c.limit + 1, '7');
    testkit::CaptureStdout();
    Parsed refused = Parse({"-tftp", "1.2.3.4", "all", c.option, over.c_str()});
    const std::string out = testkit::GetCapturedStdout();
    EXPECT_EQ(refused.result, kParseUsageError);
    EXPECT_EQ(out, std::string("value of ") + c.option + " is longer than " +
                       std::to_string(c.limit) + " characters\n");
    // The value may be a password, so the message names the option but must not echo the text. A
    // run of sevens can't come from the limits 31, 255 or 499.
    EXPECT_EQ(out.find("7777"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, LongValueTest, ::testing::ValuesIn(kLongValueCases),
                         testkit::CaseName());

TEST(ParseFields, UnknownWordsThatDoNotFitAreRefused) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    // Each word takes 301 characters with its blank, so the pair needs 602 and can't be held.
    std::string w(300, 'x');
    Parsed p = Parse({"-tftp", "1.2.3.4", w.c_str(), w.c_str()});
    EXPECT_EQ(p.result, kParseUsageError);
    // A word that fits only without its blank is not taken either.
    const std::string first(255, 'a');
    // The first word and its blank use 256 characters. The second would bring the text to 511, but
    // its blank makes 512, so the whole word is dropped and the first stays intact.
    const std::string second(255, 'b');
    Parsed exact = Parse({"-tftp", "1.2.3.4", first.c_str(), second.c_str()});
    EXPECT_EQ(exact.result, kParseUsageError);
    EXPECT_EQ(std::string(exact.freeWords.c_str()), first + " ");
}

// A text with its verdict and exact output; the output tells apart the reasons for the same -1.
struct QuadCase {
    const char* name;
    const char* text;
    int result;
    const char* output;
};

class DottedQuadTest : public ::testing::TestWithParam<QuadCase> {};

TEST_P(DottedQuadTest, ChecksSyntaxOnly) {
    const QuadCase& c = GetParam();
    testkit::CaptureStdout();
    EXPECT_EQ(IsDottedQuad(c.text), c.result);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.output);
    testkit::CaptureStdout();
    EXPECT_EQ(HasDottedQuadSyntax(c.text), c.result == 0);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.output);
}

// A bad group that is followed by a dot reports (j); a bad last group or a wrong number of groups
// reports (i). Thus "1234.0.0.1" gives (j) and "1.2.3.1234" gives (i). A trailing letter is
// refused without output, so callers have to report it themselves.
const QuadCase kQuadCases[] = {
    {"RangeNotChecked", "10.0.0.256", 0, ""},
    {"Plain", "192.168.1.1", 0, ""},
    {"TooFewGroups", "10.0.0", -1, "ip address  error(i)\n"},
    {"EmptyGroup", "10..0.1", -1, "ip address  error(j)\n"},
    {"FourDigitGroup", "1234.0.0.1", -1, "ip address  error(j)\n"},
    {"FourDigitLastGroup", "1.2.3.1234", -1, "ip address  error(i)\n"},
    {"TooManyGroups", "1.2.3.4.5", -1, "ip address  error(i)\n"},
    {"Empty", "", -1, "ip address  error(i)\n"},
    {"TrailingLetterSilent", "10.0.0.1a", -1, ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, DottedQuadTest, ::testing::ValuesIn(kQuadCases),
                         testkit::CaseName());

TEST(ValidateRemote, Cases) {
    // The usage text printed below depends on the selected profile.
    ASSERT_EQ(SelectBoardProfile(), 0);
    UpdateParams p{};
    // Local and cloud transfers pass with the address still empty; they don't need one.
    p.TransType = TRANS_LOCAL;
    EXPECT_EQ(ValidateRemote(&p), 0);
    p.TransType = TRANS_CLOUD;
    EXPECT_EQ(ValidateRemote(&p), 0);

    p.TransType = TRANS_TFTP;
    testkit::CaptureStdout();
    EXPECT_EQ(ValidateRemote(&p), -1);
    // rfind with position 0 tries only the start of the text, so this is a prefix test; the full
    // usage text is compared in the Usage test.
    EXPECT_EQ(testkit::GetCapturedStdout().rfind("Update v2.01\n", 0), 0u)
        << "an empty address shows the usage";

    // The quad table shows this text refused silently, so the one line expected here is the whole
    // output.
    p.RemoteAddr.Assign("10.0.0.1a");
    testkit::CaptureStdout();
    EXPECT_EQ(ValidateRemote(&p), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "invalid remote address: 10.0.0.1a\n");
}

// Returns the usage text for one profile. The scoped profile has to stay alive across PrintUsage,
// and capturing starts after it is set up, so only the usage text is collected.
std::string Usage(int32_t profileKey) {
    testsupport::ScopedBoardProfile board(profileKey);
    testkit::CaptureStdout();
    PrintUsage();
    return testkit::GetCapturedStdout();
}

constexpr char kUsageHead[] =
    "Update v2.01\n"
    "update software of device.\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n"
    "\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n";
constexpr char kUsageSlaves[] =
    "        slaveuboot      update slave uboot of device\n"
    "        slavekernel     update slave kernel of device\n"
    "        slaveprogram    update slave program of device\n";
constexpr char kUsageTail[] =
    "TOOL:\n"
    "        progress        follow a running update: update progress [--json]\n"
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

TEST(Usage, ExactTextFollowsTheProfile) {
    EXPECT_EQ(Usage(9), std::string(kUsageHead) + kUsageTail);
    // Profile 3 supports the slave components (0x7FF).
    EXPECT_EQ(Usage(3), std::string(kUsageHead) + kUsageSlaves + kUsageTail);
}

// A transfer kind and path flag with the two names they must give: where the package comes from
// and where it lies for the update.
struct NamesCase {
    const char* name;
    uint16_t trans;
    uint16_t pathFlag;
    const char* source;
    const char* local;
};

class PackageNamesTest : public ::testing::TestWithParam<NamesCase> {};

// The directory is set on every row, so the rows with pathFlag 0 also prove that it is ignored
// without the flag.
TEST_P(PackageNamesTest, SourceAndLocal) {
    const NamesCase& c = GetParam();
    UpdateParams p{};
    p.TransType = c.trans;
    p.PathFlag = c.pathFlag;
    p.LocalPath.Assign("/mnt/usb");
    PackageName source;
    PackageName local;
    PackageNames(&p, &source, &local);
    EXPECT_STREQ(source.c_str(), c.source);
    EXPECT_STREQ(local.c_str(), c.local);
}

// TFTP and FTP fetch into /tmp, so source and local differ: with a path, "/mnt/usb/Program.bin"
// becomes "/tmp/Program.bin". Local files are used in place, and a cloud package has its /tmp name
// on both sides.
const NamesCase kNamesCases[] = {
    {"LocalInPlace", TRANS_LOCAL, 1, "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
    {"TftpWithPath", TRANS_TFTP, 1, "/mnt/usb/Program.bin", "/tmp/Program.bin"},
    {"FtpWithPath", TRANS_FTP, 1, "/mnt/usb/Program.bin", "/tmp/Program.bin"},
    {"KindTwoInPlace", TRANS_NONE, 1, "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
    {"TftpPlain", TRANS_TFTP, 0, "Program.bin", "/tmp/Program.bin"},
    {"CloudPlain", TRANS_CLOUD, 0, "/tmp/Program.bin", "/tmp/Program.bin"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, PackageNamesTest, ::testing::ValuesIn(kNamesCases),
                         testkit::CaseName());

// Filling the record directly allows a directory longer than the 499 characters the parser
// accepts. 505 plus 12 would be 517; the cut at 511 leaves room for six characters of the file
// name, "/Progr", and no error is reported.
TEST(PackageNamesLimit, LongPathIsCutAt511) {
    UpdateParams p{};
    p.TransType = TRANS_LOCAL;
    p.PathFlag = 1;
    p.LocalPath.Assign(std::string(505, 'd'));
    PackageName source;
    PackageName local;
    PackageNames(&p, &source, &local);
    EXPECT_EQ(source.Length(), 511u);
    EXPECT_EQ(std::string(source.c_str()).substr(505), "/Progr");
}

}  // namespace
