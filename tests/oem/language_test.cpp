// The language configuration from the capability file, in the device
// sandbox: the file loadtools is handed (as its stand-in keeps it), the log
// lines with their source modules, and the configuration file removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "oem/language.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace {

namespace fs = std::filesystem;

constexpr char kCallsLog[] = "/.devsim/calls.log";
constexpr char kLoaded[] = "/.devsim/loaded/loadtools/CfgInfo";
constexpr char kLoadCall[] = "loadtools 'loadtools' '/tmp/cfginfo.txt' 'CfgInfo'";

// A capability file with the two settings where the device has them.
std::string Devcap(const std::string& support, const std::string& current) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <Video Count=\"4\"/>\n";
    if (!support.empty()) {
        xml += "  <Custom>\n    <ACustomCfg Brand=\"2\" SupportLanguage=\"" + support +
               "\"/>\n  </Custom>\n";
    }
    if (!current.empty()) {
        xml += "  <Display>\n    <CurLanguage>" + current + "</CurLanguage>\n  </Display>\n";
    }
    return xml + "</DevCap>\n";
}

struct LanguageCase {
    const char* name;
    // The capability file; nullopt: none.
    std::optional<std::string> devcap;
    int result;
    // What loadtools was handed; nullopt: it was not called.
    std::optional<std::string> loaded;
    // The log lines: "module message" (module without ".c").
    std::vector<std::string> log;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

std::string Cfg(const std::string& lines) { return "@@\r\nE_CONFIG_VER:1.00\r\n" + lines + "$$\r\n"; }

const std::string kLoadLog = "update loadtools '/tmp/cfginfo.txt' CfgInfo\n";

std::vector<LanguageCase> Cases() {
    return {
        {"FirstWordOnly", Devcap("3", "1"), 0,
         Cfg("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n"),
         {"update Get xml language default:1, support:3,0,0,0.\n", kLoadLog}},
        {"SecondWordLanguage32", Devcap("0,1", "32"), 0,
         Cfg("DEFAULT_LANGUAGE:UZ\r\nSUPPORT_LANGUAGE:0,1,0,0\r\n"),
         {"update Get xml language default:32, support:0,1,0,0.\n", kLoadLog}},
        {"AllOfWordZero", Devcap("4294967295", "31"), 0,
         Cfg("DEFAULT_LANGUAGE:VN\r\nSUPPORT_LANGUAGE:ffffffff,0,0,0\r\n"),
         {"update Get xml language default:31, support:4294967295,0,0,0.\n", kLoadLog}},
        {"WordsAfterTheFourthIgnored", Devcap("1,2,4,8,16", "0"), 0,
         Cfg("DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1,2,4,8\r\n"),
         {"update Get xml language default:0, support:1,2,4,8.\n", kLoadLog}},
        {"OnlyLowEightBitsCount", Devcap("32", "261"), 0,
         Cfg("DEFAULT_LANGUAGE:FR\r\nSUPPORT_LANGUAGE:20,0,0,0\r\n"),
         {"update Get xml language default:5, support:32,0,0,0.\n", kLoadLog}},
        {"LanguageNotInMask", Devcap("31", "5"), -1, std::nullopt,
         {"update_comm Default language(5) is not in support language(31/0/0/0).\n"}},
        {"NeitherElement", Devcap("", ""), -1, std::nullopt,
         {"update_comm A custom node is NULL.\n", "update_comm Current language node is NULL.\n",
          "update_comm Default and support language are inexistence.\n"}},
        {"NoFile", std::nullopt, -1, std::nullopt,
         {"update_comm /var/devcap/devcap.xml inexistence\n"}},
        {"MalformedXml", "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap>\n", -1, std::nullopt,
         {"update_comm xml: Mismatched close tag </DevCap> under parent <ACustomCfg> on line 1.\n",
          "update_comm XmlNode is NULL.\n"}},
        // Several top-level elements and a stray close tag: refused, and
        // nothing of the partly read file is left behind (a leak check
        // catches what the parser would keep).
        {"SeveralTopLevelElements",
         "<a SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>\n</DevCap>\n", -1,
         std::nullopt,
         {"update_comm xml: Mismatched close tag </DevCap> under parent <devcap> on line 3.\n",
          "update_comm XmlNode is NULL.\n"}},
        {"EmptyFile", "", -1, std::nullopt, {"update_comm XmlNode is NULL.\n"}},
        // A mask without a usable current language loads the mask alone:
        // the device keeps its default.
        {"MaskWithoutCurrentLanguage", Devcap("3", ""), 0, Cfg("SUPPORT_LANGUAGE:3,0,0,0\r\n"),
         {"update_comm Current language node is NULL.\n",
          "update Get xml language default:255, support:3,0,0,0.\n", kLoadLog}},
        {"MaskWithCurrentLanguage255", Devcap("0,0,0,2147483648", "255"), 0,
         Cfg("SUPPORT_LANGUAGE:0,0,0,80000000\r\n"),
         {"update Get xml language default:255, support:0,0,0,2147483648.\n", kLoadLog}},
        {"MaskWithEmptyCurrentLanguage", "<D><ACustomCfg SupportLanguage=\"1\"/><CurLanguage></CurLanguage></D>",
         0, Cfg("SUPPORT_LANGUAGE:1,0,0,0\r\n"),
         {"update Get xml language default:255, support:1,0,0,0.\n", kLoadLog}},
        // A supported language the table has no code for sets no default.
        {"SupportedLanguageWithoutCode", Devcap("0,128", "39"), 0,
         Cfg("SUPPORT_LANGUAGE:0,80,0,0\r\n"),
         {"update Get xml language default:39, support:0,128,0,0.\n", kLoadLog}},
    };
}

// "module message" of each line of an update log.
std::vector<std::string> ModuleMessages(const std::string& log) {
    std::vector<std::string> out;
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[([a-z_]+)\.c \d+\])");
    std::vector<std::string> messages = testkit::LogMessages(log);
    size_t i = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), prefix);
         it != std::sregex_iterator() && i < messages.size(); ++it, ++i) {
        out.push_back((*it)[1].str() + " " + messages[i]);
    }
    return out;
}

class LoadLanguage : public testing::TestWithParam<LanguageCase> {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove(kCallsLog, ec);
        fs::remove(kLoaded, ec);
        fs::remove(kDevcapPath, ec);
        fs::remove(kLanguageCfgPath, ec);
    }
};

TEST_P(LoadLanguage, LoadsTheSettingsOfTheCapabilityFile) {
    const LanguageCase& c = GetParam();
    if (c.devcap) {
        ASSERT_TRUE(testkit::WriteFile(kDevcapPath, *c.devcap));
    }
    int result;
    std::string log;
    std::string console;
    {
        testkit::LogCapture capture("/var/log/update.log");
        testkit::OutputCapture out;
        result = LoadLanguageCfg();
        out.Stop();
        console = out.Out();
        log = capture.Text();
        CloseUpdateLog();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ModuleMessages(log), c.log) << log;
    // Every message of the reading and of the outcome is printed too; the
    // loadtools command is only logged.
    std::string printed;
    for (const std::string& line : c.log) {
        if (line != kLoadLog && line.rfind("update_comm xml:", 0) != 0) {
            printed += line.substr(line.find(' ') + 1);
        }
    }
    EXPECT_EQ(console, printed);
    EXPECT_EQ(testkit::TryReadFile(kLoaded), c.loaded);
    EXPECT_EQ(testkit::Lines(testkit::ReadFile(kCallsLog)),
              c.loaded ? std::vector<std::string>{kLoadCall} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(kLanguageCfgPath));
}

INSTANTIATE_TEST_SUITE_P(Devcap, LoadLanguage, testing::ValuesIn(Cases()), testkit::CaseName());

// A failing loadtools is reported and the file still removed.
TEST(LoadLanguageFailure, ReportsTheLoadAndRemovesTheFile) {
    std::error_code ec;
    fs::remove(kCallsLog, ec);
    ASSERT_TRUE(testkit::WriteFile(kDevcapPath, Devcap("3", "1")));
    ASSERT_TRUE(testkit::WriteFile("/.devsim/fail/loadtools", "1 4"));
    std::vector<std::string> log;
    int result;
    {
        testkit::LogCapture capture("/var/log/update.log");
        result = LoadLanguageCfg();
        log = capture.Messages();
        CloseUpdateLog();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"Get xml language default:1, support:3,0,0,0.\n",
                                             "loadtools '/tmp/cfginfo.txt' CfgInfo\n",
                                             "Failed to load /tmp/cfginfo.txt, 4.\n"}));
    EXPECT_EQ(testkit::Lines(testkit::ReadFile(kCallsLog)), std::vector<std::string>{kLoadCall});
    EXPECT_FALSE(fs::exists(kLanguageCfgPath));
}

// Files put in place of the capability file or the configuration file by
// another process: nothing is read or written through a link, and a FIFO
// does not hold the run up.
struct PlantedCase {
    const char* name;
    void (*plant)();
    int result;
    std::optional<std::string> loaded;
    std::vector<std::string> log;
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

constexpr char kVictim[] = "/var/victim.txt";

const PlantedCase kPlanted[] = {
    {"ConfigurationFileIsALink",
     [] {
         ASSERT_TRUE(testkit::WriteFile(kDevcapPath, Devcap("3", "1")));
         fs::create_symlink(kVictim, kLanguageCfgPath);
     },
     0, Cfg("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n"),
     {"Get xml language default:1, support:3,0,0,0.\n",
      "loadtools '/tmp/cfginfo.txt' CfgInfo\n"}},
    {"CapabilityFileIsALink",
     [] {
         ASSERT_TRUE(testkit::WriteFile(kVictim, Devcap("3", "1")));
         fs::create_symlink(kVictim, kDevcapPath);
     },
     -1, std::nullopt, {"Failed to open file(/var/devcap/devcap.xml)\n"}},
    {"CapabilityFileIsAFifo", [] { ASSERT_EQ(mkfifo(kDevcapPath, 0600), 0); }, -1, std::nullopt,
     {"Failed to open file(/var/devcap/devcap.xml)\n"}},
    {"CapabilityFileIsADirectory", [] { fs::create_directory(kDevcapPath); }, -1, std::nullopt,
     {"Failed to open file(/var/devcap/devcap.xml)\n"}},
};

class PlantedFile : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedFile, NeitherFollowedNorWaitedOn) {
    const PlantedCase& c = GetParam();
    std::error_code ec;
    for (const char* p : {kCallsLog, kLoaded, kDevcapPath, kLanguageCfgPath, kVictim}) {
        fs::remove(p, ec);
    }
    ASSERT_TRUE(testkit::WriteFile(kVictim, "keep\n"));
    c.plant();
    // A reader stuck in opening a FIFO is let go with an empty file, so
    // that the test ends either way.
    std::atomic<bool> returned{false};
    std::thread releaser([&] {
        while (!returned) {
            const int fd = open(kDevcapPath, O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(20000);
        }
    });
    std::vector<std::string> log;
    int result;
    {
        testkit::LogCapture capture("/var/log/update.log");
        result = LoadLanguageCfg();
        log = capture.Messages();
        CloseUpdateLog();
    }
    returned = true;
    releaser.join();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(testkit::TryReadFile(kLoaded), c.loaded);
    if (fs::is_symlink(kDevcapPath)) {
        EXPECT_EQ(testkit::TryReadFile(kVictim), Devcap("3", "1"));
    } else {
        EXPECT_EQ(testkit::TryReadFile(kVictim), std::string("keep\n"));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(kLanguageCfgPath)));
    fs::remove_all(kDevcapPath, ec);
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedFile, testing::ValuesIn(kPlanted), testkit::CaseName());

}  // namespace
