// The component sequence: which steps a mask makes, with which component and
// name, where it stops, the link given back after each step, and the report
// of the installed components; and the failure report seen by the
// supervising loop.
#include <atomic>
#include <thread>

#include "board_profile.h"
#include "install_support.h"
#include "run/supervise.h"
#include "testkit/case_name.h"

namespace {

using namespace installtest;

// In a first stage each step is visible as its relaunch (the component
// words) and its link (the step name); the second stage's steps as writes.
struct SequenceCase {
    const char* name;
    int board;
    uint16_t mask;
    std::vector<int> relaunchResults;  // of the relaunch of each step
    int result;
    std::vector<std::string> steps;    // "words | link name" of each relaunch
    const char* failure;               // console line; nullptr: none
    int32_t lastComponent;             // the bits handed to the last step
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

constexpr uint16_t kFirst = kCompFirstStage;

const SequenceCase kSequenceCases[] = {
    // Board 9: "all" set uImage, program, OEM; no activex.
    {"AllAlone", 9, kFirst | 0x83, {0}, 0, {"'all' '-w' | /tmp//lnAll.bin"}, nullptr, 0x0C3},
    {"AllThenConfig", 9, kFirst | 0x83 | kCompConfig, {0, 0}, 0,
     {"'all' '-w' | /tmp//lnAll.bin", "'config' '-w' | /tmp//lnConfig.bin"}, nullptr, 0x048},
    {"ProgramAlone", 9, kFirst | kCompProgram, {0}, 0,
     {"'program' '-w' | /tmp//lnProgram.bin"}, nullptr, 0x042},
    {"OnlyFirstStageBitMakesNoStep", 9, kFirst, {}, 0, {}, nullptr, 0},
    // Board 8 supports activex: uImage and program are not its "all" set.
    {"UImageAndProgramWithActivexBoard", 8, kFirst | kCompUImage | kCompProgram, {0, 0}, 0,
     {"'uImage' '-w' | /tmp//lnuImage.bin", "'program' '-w' | /tmp//lnProgram.bin"}, nullptr,
     0x042},
    {"AllOnActivexBoard", 8, kFirst | 0xA3, {0}, 0, {"'all' '-w' | /tmp//lnAll.bin"}, nullptr,
     0x0E3},
    {"SecondOfThreeFails", 9, kFirst | kCompUImage | kCompConfig | kCompBootlogo, {0, 7}, 7,
     {"'uImage' '-w' | /tmp//lnuImage.bin", "'config' '-w' | /tmp//lnConfig.bin"},
     "update Config.bin failed! ulRet=7", 0x048},
};

class Sequence : public InstallTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequence, StepsOfTheMask) {
    const SequenceCase& c = GetParam();
    testsupport::ScopedBoardProfile board(c.board);
    UseStandardPackage(c.mask);
    for (int r : c.relaunchResults) {
        sys_.shellResults.push_back(0);  // rm -rf /tmp/oem
        sys_.shellResults.push_back(r);
    }
    testkit::OutputCapture out;
    EXPECT_EQ(RunComponentSequence(&ctx_), c.result);
    out.Stop();

    std::vector<std::string> steps;
    const std::string log = Logged();
    size_t linkAt = 0;
    for (const std::string& s : sys_.Texts("sh")) {
        const std::string head = "-local '/tmp/' ";
        size_t at = s.find(head);
        if (at == std::string::npos) {
            continue;
        }
        std::string words = s.substr(at + head.size());
        words = words.substr(0, words.rfind(" -loop"));
        linkAt = log.find("create hard link ", linkAt);
        ASSERT_NE(linkAt, std::string::npos) << log;
        linkAt += std::string("create hard link ").size();
        const std::string link = log.substr(linkAt, log.find(' ', linkAt) - linkAt);
        steps.push_back(words + " | " + link);
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(ctx_.Component, c.lastComponent);
    const std::vector<std::string> lines = testkit::Lines(out.Out());
    for (const std::string& l : lines) {
        if (l.rfind("update ", 0) == 0 && l.find(" failed! ulRet=") != std::string::npos) {
            EXPECT_EQ(l, c.failure != nullptr ? c.failure : "") << "unexpected: " << l;
        }
    }
    if (c.failure != nullptr) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.failure), lines.end()) << out.Out();
    }
    // Each link got the package name back: only the package is left.
    EXPECT_TRUE(std::filesystem::exists("/tmp/Program.bin"));
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
        EXPECT_NE(e.path().filename().string().rfind("ln", 0), 0u) << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sequence, ::testing::ValuesIn(kSequenceCases),
                         testkit::CaseName());

// A second stage's program step writes the program only.
TEST_F(InstallTest, SecondStageProgramStepWritesTheProgramOnly) {
    UseStandardPackage(kCompProgram);
    testkit::WriteFile("/tmp/busybox", "tools", 0755);
    EXPECT_EQ(RunComponentSequence(&ctx_), 0);
    EXPECT_EQ(ctx_.Component, static_cast<int32_t>(kCompProgram));
    EXPECT_STREQ(ctx_.Name, "Program.bin");
    const std::vector<std::string> argv = sys_.Texts("argv");
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], "/tmp/busybox flash_eraseall /dev/mtd5");
}

struct ReportCase {
    const char* name;
    uint16_t mask;
    std::vector<std::string> lines;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

const ReportCase kReportCases[] = {
    {"UImageAndConfig", kCompUImage | kCompConfig,
     {"update uImage success!", "update config success!"}},
    {"AllSet", 0x83, {"update all success!"}},
    {"FirstStageSaysNothing", kCompFirstStage | 0x83, {}},
};

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, NamesTheInstalledComponents) {
    UpdateParams p{};
    p.UpdateType = GetParam().mask;
    const UpdateRun run;
    testkit::OutputCapture out;
    ReportInstalled(run, &p);
    out.Stop();
    EXPECT_EQ(testkit::Lines(out.Out()), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, Report, ::testing::ValuesIn(kReportCases), testkit::CaseName());

// A loop that polls while the run fails must see the run's own code: the
// failure and its code are one step.
TEST(ReportFailureSeen, PollerNeverSeesTheFailureWithoutItsCode) {
    constexpr int kRuns = 3000;
    int wrong = 0;
    for (int i = 0; i < kRuns; ++i) {
        UpdateRun run;
        std::atomic<bool> started{false};
        int seen = 0;
        std::thread poller([&] {
            started = true;
            for (;;) {
                RunStatus s = ReadRunStatus(run);
                if (s.error != 0) {
                    seen = s.error;
                    return;
                }
            }
        });
        while (!started) {
        }
        ReportFailure(run, -9);
        poller.join();
        wrong += seen != -9 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(testkit::ReadFile(kUpdateRatePath), "101");
}

}  // namespace
