#include "common/late_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "common/log.h"
#include "testkit/capture.h"
#include "testkit/files.h"

namespace {

struct StringApi {
    decltype(&strlen) Length;
    decltype(&strcmp) Compare;
};

bool BindStrings(LateLibrary& lib, StringApi& api) {
    return lib.Bind("strlen", &api.Length) && lib.Bind("strcmp", &api.Compare);
}

struct BrokenApi {
    decltype(&strlen) Length;
};

bool BindBroken(LateLibrary& lib, BrokenApi& api) {
    return lib.Bind("no_such_entry_point_here", &api.Length);
}

class LateLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(TEST_SCRATCH_DIR);
        log_ = std::string(TEST_SCRATCH_DIR) + "/" + testkit::CurrentTestName() + ".log";
    }
    std::string log_;
};

TEST_F(LateLibraryTest, TableOfAPresentLibraryCallsThrough) {
    testkit::LogCapture log(log_);
    testkit::OutputCapture out;
    const StringApi* api = OpenLateLibrary("libc.so.6", kModUpdate, BindStrings);
    out.Stop();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Length("seven!!"), 7u);
    EXPECT_EQ(api->Compare("a", "a"), 0);
    EXPECT_EQ(out.Out(), "");
}

// Each failure names the library and is logged under the opener's tag, so a
// device log shows which step could not load what.
TEST_F(LateLibraryTest, FailuresAreNamedUnderTheOpenersTag) {
    testkit::LogCapture log(log_);
    testkit::OutputCapture out;
    EXPECT_EQ(OpenLateLibrary("libc.so.6", kModUpdateComm, BindBroken), nullptr);
    LateLibrary missing("libnot-there.so.9", kModUpdate);
    EXPECT_FALSE(missing.Open());
    out.Stop();
    EXPECT_EQ(out.Out().rfind("Fail to find no_such_entry_point_here in libc.so.6\n"
                              "Fail to load libnot-there.so.9: ",
                              0),
              0u)
        << out.Out();
    const std::string text = log.Text();
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\[update_comm\.c \d+\]Fail to find no_such_entry_point_here in libc\.so\.6\n)"
                         R"(.*\[update\.c \d+\]Fail to load libnot-there\.so\.9: )")))
        << text;
    EXPECT_EQ(log.Messages().size(), 2u) << text;
}

}  // namespace
