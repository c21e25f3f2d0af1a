// Runs through the sandbox runner of the test suite (SANDBOX): checks that
// a test binary finds itself in a fresh device root with the build and
// source trees read-only under /.devsim/host, outside the device's paths.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SandboxRunnerTest, TestRunsInAFreshDeviceRoot) {
    EXPECT_EQ(getppid(), 1) << "process 1 of the sandbox is the parent";
    EXPECT_EQ(access("/.devsim/calls.log", F_OK) != 0 && access("/.devsim", F_OK) == 0, true);
    EXPECT_EQ(access("/proc/rmc/test", W_OK), 0);

    // The device's /tmp is the sandbox's own, empty at start.
    DIR* tmp = opendir("/tmp");
    ASSERT_NE(tmp, nullptr);
    int entries = 0;
    while (struct dirent* e = readdir(tmp)) {
        entries += e->d_name[0] != '.';
    }
    closedir(tmp);
    EXPECT_EQ(entries, 0);
    int fd = open("/tmp/written", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(SandboxRunnerTest, TreesAreReadOnlyWhereTheDeviceNeverLooks) {
    char self[512] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_STREQ(self, RUNNER_TEST_PATH);
    char cwd[512] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, RUNNER_TEST_DIR);
    errno = 0;
    EXPECT_LT(open("written-in-build-tree", O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    // Not at their host paths: a checkout under /tmp would otherwise sit in
    // the device's /tmp.
    EXPECT_NE(access(RUNNER_HOST_BUILD_DIR, F_OK), 0);
    EXPECT_NE(access(RUNNER_HOST_SOURCE_DIR, F_OK), 0);
    EXPECT_EQ(access(("/.devsim/host" RUNNER_HOST_SOURCE_DIR "/CMakeLists.txt"), R_OK), 0);
}

}  // namespace
