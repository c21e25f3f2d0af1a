// FUNC_CountPid asks pidof and uses /tmp/psResult: inside the sandbox, where
// pidof sees only the sandbox's processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmdline/params.h"
#include "common/log.h"

namespace {

class CountPid : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories("/var/log");
        std::filesystem::remove("/var/log/update.log");
        ASSERT_EQ(OpenUpdateLog(), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    static std::string Log() {
        std::ifstream in("/var/log/update.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::string SelfName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

TEST_F(CountPid, CountsProcessesOfTheName) {
    std::string name = SelfName();
    EXPECT_EQ(FUNC_CountPid(name.c_str()), 1);
    EXPECT_NE(Log().find("]Runing " + name + " count is: 1\n"), std::string::npos) << Log();
    EXPECT_FALSE(std::filesystem::exists("/tmp/psResult"));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(FUNC_CountPid(name.c_str()), 2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(CountPid, NoProcessFailsOpen) {
    EXPECT_EQ(FUNC_CountPid("no-such-program"), -1);
    EXPECT_NE(Log().find("]fgets psResult file failed"), std::string::npos) << Log();
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
}

// The name reaches the shell quoted: it cannot run anything.
TEST_F(CountPid, NameIsNotInterpreted) {
    std::filesystem::remove("/tmp/injected");
    EXPECT_EQ(FUNC_CountPid("x; touch /tmp/injected"), -1);
    EXPECT_FALSE(std::filesystem::exists("/tmp/injected"));
}

}  // namespace
