// The progress tool's reading of the update log and the JSON it prints for
// programs: the phases each line of a run starts, the lines that decide the
// outcome, and the field names and values update_progress(8) documents.
#include <gtest/gtest.h>

#include <string>

#include "run/progress.h"
#include "testkit/case_name.h"

namespace {

struct LineCase {
    const char* name;
    const char* line;
    bool change;
    RunPhase phase;
    bool failure;
    bool end;
};

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, StartsAPhaseOrDecidesTheOutcome) {
    const LineCase& c = GetParam();
    const LogSign s = ClassifyLogLine(c.line);
    EXPECT_EQ(s.phaseChange, c.change);
    if (c.change) {
        EXPECT_EQ(s.phase, c.phase);
    }
    EXPECT_EQ(s.failure, c.failure);
    EXPECT_EQ(s.end, c.end);
}



const LineCase kLines[] = {
    {"FirstStageStart", "2027-01-03 22:03:08[update.c 96]Start update process: /usr/sbin/update -local /mnt/usb all ",
     true, RunPhase::Download, false, false},
    // The relaunched second stage goes on with the same run.
    {"SecondStageStart", "2027-01-03 22:03:08[update.c 96]Start update process: update -local /tmp all -w -loop ",
     false, RunPhase::Waiting, false, false},
    {"HeadRead", "2027-01-03 22:03:09[update.c 116]read head:KQ$$B0131P05$1$$, compatlist:X",
     true, RunPhase::Check, false, false},
    {"Decrypt", "2027-01-03 22:03:09[update.c 235]To decrypt -f /tmp/Program.bin ",
     true, RunPhase::Decrypt, false, false},
    {"NandWrite", "2027-01-03 22:03:13[update.c 334]Begin write flash, mtd:/dev/mtd4",
     true, RunPhase::Write, false, false},
    {"EmmcWrite", "2027-01-03 22:03:13[update.c 207]update part info! begin write to /dev/mmcblk0p5",
     true, RunPhase::Write, false, false},
    {"CheckOnlyFailure", "2027-01-03 22:03:14[update.c 123]load or update failed!err:-9",
     true, RunPhase::Failed, true, false},
    {"FailedReboot", "2027-01-03 22:03:14[update.c 119]Update failed. System reboot soon...",
     true, RunPhase::Failed, true, true},
    {"SuccessReboot", "2027-01-03 22:03:15[update.c 139]Update success. System reboot now...",
     true, RunPhase::Done, false, true},
    // Texts of a phase inside another message start nothing.
    {"MarkerInsideMessage", "2027-01-03 22:03:13[update.c 306]echo Begin write flash, mtd:x",
     false, RunPhase::Waiting, false, false},
    // A bare message (no log prefix) reads the same.
    {"BareMessage", "Begin write flash, mtd:/dev/mtd5", true, RunPhase::Write, false, false},
};

INSTANTIATE_TEST_SUITE_P(Lines, LogLine, testing::ValuesIn(kLines), testkit::CaseName());

TEST(ProgressJson, FieldsAsDocumented) {
    const struct {
        ProgressView v;
        const char* json;
    } cases[] = {
        {{.phase = RunPhase::Download, .percent = 0, .downloadPercent = -1, .rate = -1, .elapsed = 0},
         R"({"phase":"download","percent":0,"download_percent":null,"result":"running","time":0})"},
        {{.phase = RunPhase::Download, .percent = 20, .downloadPercent = 40, .rate = 1e6, .elapsed = 3},
         R"({"phase":"download","percent":20,"download_percent":40,"result":"running","time":3})"},
        {{.phase = RunPhase::Done, .percent = 100, .downloadPercent = -1, .rate = -1, .elapsed = 75},
         R"({"phase":"done","percent":100,"download_percent":null,"result":"success","time":75})"},
        {{.phase = RunPhase::Failed, .percent = 20, .downloadPercent = 100, .rate = -1, .elapsed = 6},
         R"({"phase":"failed","percent":20,"download_percent":100,"result":"failed","time":6})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressJson(c.v), c.json);
    }
    // The terminal line: the rate only with a download, minutes and seconds.
    EXPECT_EQ(ProgressLine({.phase = RunPhase::Download, .percent = 20, .downloadPercent = 40,
                            .rate = 1.5 * 1024 * 1024, .elapsed = 75}),
              "update: download  20%  download  40%  1.5 MiB/s  1:15");
    EXPECT_EQ(ProgressLine({.phase = RunPhase::Write, .percent = 65, .downloadPercent = -1,
                            .rate = 1e6, .elapsed = 9}),
              "update: write     65%  0:09");
}

}  // namespace
