// FUNC_CountPid asks pidof and uses /tmp/psResult: inside the sandbox, where
// pidof sees only the sandbox's processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmdline/params.h"
#include "common/log.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/process.h"

namespace {

class CountPid : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories("/var/log");
        std::filesystem::remove("/var/log/update.log");
        ASSERT_EQ(OpenUpdateLog(), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    static std::string Log() { return testkit::ReadFile("/var/log/update.log"); }
};

// Counted by name, as pidof sees processes (also when this test itself runs
// under an emulator).
TEST_F(CountPid, CountsProcessesOfTheName) {
    testkit::BackgroundProcess first({"sleep", "60"});
    ASSERT_GT(first.pid(), 0);
    EXPECT_EQ(FUNC_CountPid("sleep"), 1);
    EXPECT_NE(Log().find("]Runing sleep count is: 1\n"), std::string::npos) << Log();
    EXPECT_FALSE(std::filesystem::exists("/tmp/psResult"));

    testkit::BackgroundProcess second({"sleep", "60"});
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(FUNC_CountPid("sleep"), 2);
}

TEST_F(CountPid, NoProcessFailsOpen) {
    EXPECT_EQ(FUNC_CountPid("no-such-program"), -1);
    EXPECT_NE(Log().find("]fgets psResult file failed"), std::string::npos) << Log();
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
}

// The name reaches the shell quoted: it cannot run anything. The names hold
// no "/", so the base-name step leaves the shell text whole; the command
// would create "injected" in the working directory.
struct InjectionCase {
    const char* name;
    const char* processName;
};

const InjectionCase kInjections[] = {
    {"Semicolon", "x; touch injected"},
    {"CommandSubstitution", "$(touch injected)"},
    {"Backquotes", "`touch injected`"},
    {"Pipe", "x | touch injected"},
};

class CountPidInjection : public CountPid, public testing::WithParamInterface<InjectionCase> {
protected:
    void SetUp() override {
        CountPid::SetUp();
        ASSERT_EQ(chdir("/tmp"), 0);
        std::filesystem::remove("/tmp/injected");
    }
};

TEST_P(CountPidInjection, NameIsNotInterpreted) {
    EXPECT_EQ(FUNC_CountPid(GetParam().processName), -1);
    EXPECT_FALSE(std::filesystem::exists("/tmp/injected"));
    EXPECT_NE(Log().find("]fgets psResult file failed"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Names, CountPidInjection, testing::ValuesIn(kInjections),
                         testkit::CaseName());

}  // namespace
