#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "testkit/capture.h"
#include "testkit/process.h"

namespace {

TEST(ShellQuote, SurvivesTheShell) {
    const char* values[] = {"plain", "two words", "it's", "$(touch x);`id`", "", "a\\b\"c"};
    for (const char* v : values) {
        testkit::ProcessResult r =
            testkit::RunProcess({"/bin/sh", "-c", "printf %s " + ShellQuote(v)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, v);
    }
}

TEST(FormatCommand, RefusesInsteadOfCutting) {
    char buf[16];
    EXPECT_EQ(FormatCommand(buf, sizeof buf, "rm %s", "0123456789a"), 0);
    EXPECT_STREQ(buf, "rm 0123456789a");
    testkit::CaptureStdout();
    EXPECT_EQ(FormatCommand(buf, sizeof buf, "rm %s", "0123456789abc"), -1);
    EXPECT_EQ(testkit::GetCapturedStdout().rfind("command too long", 0), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(FixedText, AssignCutsTryAssignRefuses) {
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
