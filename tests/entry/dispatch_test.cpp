// The program entry: the tool table, the choice of a tool by the first
// argument, and the run state it clears first. Runs in the device sandbox:
// a word that names no tool reaches the update command.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/aes_decrypt.h"
#include "entry/tools.h"
#include "flash/tools.h"
#include "run/progress.h"
#include "testkit/argv.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

// Runs the program entry with argv as the program gets it.
int Enter(std::vector<std::string> words) {
    testkit::Argv args(std::move(words));
    return ProgramEntry(args.argc(), args.argv());
}

TEST(ToolTable, ToolsInOrderThenTheEnd) {
    const ToolEntry* t = ToolTable();
    const std::vector<std::pair<std::string, int (*)(int, char**)>> expected = {
        {"update", UpdateCommand},
        {"flashcp", FlashcpMain},
        {"flash_eraseall", FlashEraseallMain},
        {"aes_decrypt", AesDecryptMain},
        {"progress", ProgressMain},
    };
    for (const auto& [name, entry] : expected) {
        ASSERT_NE(t->Name, nullptr) << "table ends before " << name;
        EXPECT_EQ(t->Name, name);
        EXPECT_EQ(t->Entry, entry) << name;
        ++t;
    }
    EXPECT_EQ(t->Name, nullptr);
    EXPECT_EQ(t->Entry, nullptr);
}

struct DispatchCase {
    const char* name;
    std::vector<std::string> argv;
    int result;
    std::string out;
    std::string err;
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatch : public testing::TestWithParam<DispatchCase> {
protected:
    void SetUp() override { std::filesystem::remove(kUpdateLogPath); }
};

// The tool gets the arguments from its own name on (its messages name it as
// their program), its result is the exit value, and no tool opens the log.
TEST_P(Dispatch, ChoosesByTheFirstArgument) {
    const DispatchCase& c = GetParam();
    testkit::OutputCapture cap;
    const int result = Enter(c.argv);
    cap.Stop();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cap.Out(), c.out);
    EXPECT_EQ(cap.Err(), c.err);
    EXPECT_FALSE(UpdateLogIsOpen());
    EXPECT_FALSE(std::filesystem::exists(kUpdateLogPath));
}

constexpr char kProgressUsage[] = "usage: update progress [--json] [--timeout SECONDS]\n";

const DispatchCase kDispatchCases[] = {
    {"FlashcpByName", {"/tmp/busybox", "flashcp"}, 1, "",
     "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    {"FlashEraseallByName", {"/tmp/busybox", "flash_eraseall"}, 1, "",
     "Usage: flash_eraseall device\n"},
    {"ToolArgumentsPassedOn",
     {"/tmp/busybox", "flashcp", "-g", "0", "-l", "4", "-o", "0", "/nowhere/pkg", "/dev/mtd4"}, 1,
     "", "update: can't open '/nowhere/pkg' (error No such file or directory)\n"},
    {"AesDecryptByName", {"/tmp/busybox", "aes_decrypt"}, -1, "DecodePara failed.", ""},
    // Installed links: the program's own name chooses the tool, which gets
    // every argument.
    {"FlashcpLink", {"/usr/sbin/flashcp"}, 1, "",
     "Usage: /usr/sbin/flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    {"FlashcpLinkArgumentsPassedOn",
     {"flashcp", "-g", "0", "-l", "4", "-o", "0", "/nowhere/pkg", "/dev/mtd4"}, 1, "",
     "update: can't open '/nowhere/pkg' (error No such file or directory)\n"},
    {"FlashEraseallLink", {"/usr/sbin/flash_eraseall"}, 1, "",
     "Usage: /usr/sbin/flash_eraseall device\n"},
    {"AesDecryptLink", {"aes_decrypt", "-f", "x"}, -1, "DecodePara failed.", ""},
    // The link's name wins over a tool name in the first argument.
    {"LinkNameBeforeFirstArgument", {"/usr/sbin/flash_eraseall", "flashcp"}, 1, "",
     "update: can't open 'flashcp' (error No such file or directory)\n"},
    // The progress tool by name and by its link; it refuses before it
    // looks at any file.
    {"ProgressByName", {"/tmp/busybox", "progress", "--bogus"}, 3, "",
     "update progress: bad option or missing value: --bogus\n" + std::string(kProgressUsage)},
    {"ProgressLink", {"/usr/sbin/update_progress", "extra"}, 3, "",
     "update progress: unexpected argument 'extra'\n" + std::string(kProgressUsage)},
    // A program named update still chooses by its first argument.
    {"UpdateNameChoosesByArgument", {"/usr/sbin/update", "flash_eraseall"}, 1, "",
     "Usage: flash_eraseall device\n"},
};

INSTANTIATE_TEST_SUITE_P(Tools, Dispatch, testing::ValuesIn(kDispatchCases), testkit::CaseName());

// A word that is no tool name (names are compared whole and exactly) goes to
// the update command, which hands the word it does not know to the delegated
// run; that refuses the default record (TFTP without a server) with the usage.
struct NotAToolCase {
    const char* name;
    const char* word;
};
void PrintTo(const NotAToolCase& c, std::ostream* os) { *os << c.name; }

class NotATool : public testing::TestWithParam<NotAToolCase> {};

TEST_P(NotATool, GoesToTheUpdateCommand) {
    testkit::OutputCapture cap;
    const int result = Enter({"/tmp/busybox", GetParam().word});
    cap.Stop();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cap.Out().rfind("Update v2.01\nupdate software of device.\n", 0), 0u) << cap.Out();
    EXPECT_EQ(cap.Err(), "");
}

const NotAToolCase kNotAToolCases[] = {
    {"OtherCase", "Flashcp"},
    {"LongerWord", "flashcpx"},
    {"PrefixOfAName", "flash"},
    {"DashedName", "-flashcp"},
};

INSTANTIATE_TEST_SUITE_P(Words, NotATool, testing::ValuesIn(kNotAToolCases), testkit::CaseName());

}  // namespace
