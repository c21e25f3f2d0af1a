#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/prepare.h"
#include "system_double.h"
#include "testkit/case_name.h"

namespace {

// The commands PrepareTools runs once the loader is named, with the loader's
// quoted name in the library steps.
std::vector<std::string> ExpectedCommands(const std::string& quoted) {
    return {
        "mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1",
        "cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1",
        "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
        "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
        "cp /lib/" + quoted + " /var/cmdtmp >> /var/log/update.log 2>&1",
        "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
        "mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;"
        "mount --bind /var/cmdtmp/" + quoted + " /lib/" + quoted,
        "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1",
        "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1",
    };
}

struct LoaderCase {
    const char* name;
    const char* pipeline;  // stands in for the ls | grep | awk pipeline
    int result;
    const char* quotedLoader;  // when result is 0
};

const LoaderCase kLoaderCases[] = {
    {.name = "Plain", .pipeline = "printf 'ld-2.31.so\\n'", .result = 0,
     .quotedLoader = "'ld-2.31.so'"},
    // Only the first line counts.
    {.name = "FirstLineOnly", .pipeline = "printf 'ld-a.so\\nld-b.so\\n'", .result = 0,
     .quotedLoader = "'ld-a.so'"},
    // 40 characters: the first 31 are read and the last of them dropped.
    {.name = "LongLineCut", .pipeline = "printf 'ld-0123456789012345678901234567890123456\\n'",
     .result = 0, .quotedLoader = "'ld-012345678901234567890123456'"},
    // A line without a line end loses its last real character.
    {.name = "NoLineEnd", .pipeline = "printf 'ld-x.so'", .result = 0,
     .quotedLoader = "'ld-x.s'"},
    // A name with shell characters reaches cp and mount as one word.
    {.name = "ShellCharactersQuoted", .pipeline = "printf \"ld-\\$(reboot);'x\\n\"", .result = 0,
     .quotedLoader = "'ld-$(reboot);'\\''x'"},
    {.name = "NoLoader", .pipeline = "true", .result = -1, .quotedLoader = nullptr},
    {.name = "BareLineEnd", .pipeline = "printf '\\n'", .result = -1, .quotedLoader = nullptr},
};

// The case's pipeline is run for the loader's; the shell commands are
// recorded, not run.
class LoaderPipeline : public testsupport::RecordingSystem {
public:
    explicit LoaderPipeline(const char* pipeline) : pipeline_(pipeline) {}
    bool ReadPipeLine(const char* command, char* line, size_t size) override {
        asked.emplace_back(command);
        return System::ReadPipeLine(pipeline_, line, size);
    }
    std::vector<std::string> asked;

private:
    const char* pipeline_;
};

class PrepareToolsTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(PrepareToolsTest, RunsTheCopyAndBindCommands) {
    const LoaderCase& c = GetParam();
    LoaderPipeline sys(c.pipeline);
    int result = PrepareTools();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sys.asked, std::vector<std::string>{kLoaderNamePipeline});
    std::vector<std::string> ran;
    for (const testsupport::RunCall& call : sys.calls) {
        EXPECT_EQ(call.runner, "sh") << call.text;
        ran.push_back(call.text);
    }
    EXPECT_EQ(sys.sleeps, c.result == 0 ? 1 : 0);
    if (c.result == 0) {
        EXPECT_EQ(ran, ExpectedCommands(c.quotedLoader));
    } else {
        EXPECT_TRUE(ran.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareToolsTest, ::testing::ValuesIn(kLoaderCases),
                         testkit::CaseName());

// The pause between making the folder and copying into it is the system's:
// a recording system neither waits nor runs anything.
TEST(CopyModelFiles, MakesTheFolderPausesThenCopies) {
    testsupport::RecordingSystem sys;
    CopyModelFiles();
    EXPECT_EQ(sys.calls, (std::vector<testsupport::RunCall>{
                             {"sh", "mkdir /var/fs_disk/model"},
                             {"sh", "cp /usr/bin/RatioB* /var/fs_disk/model/"}}));
    EXPECT_EQ(sys.microsleeps, 1000);
    EXPECT_EQ(sys.sleeps, 0);
}

}  // namespace
