/*
 * Checks the helpers that make text fit for a shell, a log line or a fixed buffer. Quoting is
 * proved by a real shell that prints the value back, escaping by a table of exact results. The
 * buffer tests work one step either side of the size and check what is left behind after a
 * refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/process.h"

namespace {

TEST(ShellQuote, SurvivesTheShell) {
    // Unquoted, these would be split, expanded or run as commands by the shell.
    const char* values[] = {"plain", "two words", "it's", "$(touch x);`id`", "", "a\\b\"c"};
    for (const char* v : values) {
        testkit::ProcessResult r =
            testkit::RunProcess({"/bin/sh", "-c", "printf %s " + ShellQuote(v)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, v);
    }
}

struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

const EscapeCase kEscapeCases[] = {
    {"PlainUnchanged", "KQLTV700R015B05 $x$ B0131P05", "KQLTV700R015B05 $x$ B0131P05"},
    {"LineEndsCannotStartALine", "a\n2026-01-01 00:00:00[update.c 1]x\r\n",
     "a\\x0a2026-01-01 00:00:00[update.c 1]x\\x0d\\x0a"},
    {"TerminalCommand", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
    {"EveryControlAndDelete", std::string("\x01\x1f\x7f\t", 4), "\\x01\\x1f\\x7f\\x09"},
    {"EmbeddedNul", std::string("a\0b", 3), "a\\x00b"},
    // A backslash is doubled: a text cannot pass for an escaped one.
    {"Backslash", "\\x0a", "\\\\x0a"},
    {"HighBytesKept", "caf\xc3\xa9", "caf\xc3\xa9"},
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, LeavesNoControlCharacter) {
    const EscapeCase& c = GetParam();
    const std::string shown = EscapeControls(c.text);
    EXPECT_EQ(shown, c.shown);
    // The cast matters where char is signed: 0xc3 would be negative there and count as below 0x20.
    for (char ch : shown) {
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, EscapeTest, ::testing::ValuesIn(kEscapeCases),
                         testkit::CaseName());

TEST(FormatCommand, RefusesInsteadOfCutting) {
    char buf[16];
    // 3 + 11 characters and the terminator take 15 of the 16 bytes; with 13 digits it would be 17.
    EXPECT_EQ(FormatCommand(buf, sizeof buf, "rm %s", "0123456789a"), 0);
    EXPECT_STREQ(buf, "rm 0123456789a");
    testkit::CaptureStdout();
    EXPECT_EQ(FormatCommand(buf, sizeof buf, "rm %s", "0123456789abc"), -1);
    EXPECT_EQ(testkit::GetCapturedStdout().rfind("command too long", 0), 0u);
    // A refused command leaves an empty string, so no shortened rm can be run by mistake.
    EXPECT_STREQ(buf, "");
}

TEST(FixedText, AssignCutsTryAssignRefuses) {
    // The size includes the terminator, so three characters fit. A refused TryAssign or TryAppend
    // keeps the old text whole.
    FixedText<4> t;
    t.Assign("abcdef");
    EXPECT_STREQ(t.c_str(), "abc");
    EXPECT_FALSE(t.TryAssign("abcd"));
    EXPECT_STREQ(t.c_str(), "abc");
    t.Clear();
    EXPECT_TRUE(t.TryAppend("ab"));
    EXPECT_FALSE(t.TryAppend("cd"));
    EXPECT_STREQ(t.c_str(), "ab");
}

}  // namespace
