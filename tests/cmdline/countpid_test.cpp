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

pid_t StartSleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the child has become sleep, as pidof will see it.
    std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(cmdline);
        std::string argv0;
        std::getline(in, argv0, '\0');
        if (argv0 == "sleep") break;
        usleep(10 * 1000);
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Counted by name, as pidof sees processes (also when this test itself runs
// under an emulator).
TEST_F(CountPid, CountsProcessesOfTheName) {
    pid_t first = StartSleeper();
    ASSERT_GT(first, 0);
    EXPECT_EQ(FUNC_CountPid("sleep"), 1);
    EXPECT_NE(Log().find("]Runing sleep count is: 1\n"), std::string::npos) << Log();
    EXPECT_FALSE(std::filesystem::exists("/tmp/psResult"));

    pid_t second = StartSleeper();
    ASSERT_GT(second, 0);
    EXPECT_EQ(FUNC_CountPid("sleep"), 2);
    Stop(first);
    Stop(second);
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
