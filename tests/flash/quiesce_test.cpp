// Stopping the garbage collectors before a step's writes: one kill command
// per MTD device the kernel lists, reported on the console and in the log.
#include <string>
#include <vector>

#include "flash/quiesce.h"
#include "flash_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

struct CollectorCase {
    const char* name;
    const char* mtd;  // /proc/mtd; nullptr: missing
    std::vector<std::string> kills;
    std::string out;
};
void PrintTo(const CollectorCase& c, std::ostream* os) { *os << c.name; }

const CollectorCase kCollectorCases[] = {
    {"ThreeDevices",
     "dev:    size   erasesize  name\n"
     "mtd0: 00100000 00020000 \"boot\"\n"
     "mtd1: 00100000 00020000 \"env\"\n"
     "mtd2: 00400000 00020000 \"kernel\"\n",
     {"killall -9 jffs2_gcd_mtd0", "killall -9 jffs2_gcd_mtd1", "killall -9 jffs2_gcd_mtd2"},
     "kill cmd killall -9 jffs2_gcd_mtd0\nkill cmd killall -9 jffs2_gcd_mtd1\n"
     "kill cmd killall -9 jffs2_gcd_mtd2\n"},
    // Only lines that begin with "mtd" count, wherever they stand.
    {"OtherLinesIgnored", "dev:    size   erasesize  name\n xmtd9\nmtd7: 00100000 00020000 \"x\"\n",
     {"killall -9 jffs2_gcd_mtd0"}, "kill cmd killall -9 jffs2_gcd_mtd0\n"},
    {"NoDevices", "dev:    size   erasesize  name\n", {}, ""},
    // The placeholder receives the error text, not the path.
    {"Unreadable", nullptr, {}, "Failed to open No such file or directory\n"},
};

class Collectors : public ::testing::TestWithParam<CollectorCase> {};

TEST_P(Collectors, KilledPerListedDevice) {
    const CollectorCase& c = GetParam();
    const auto dir = flashtest::ScratchDir();
    testkit::LogCapture log((dir / "update.log").string());
    const std::string mtd = (dir / "mtd").string();
    if (c.mtd != nullptr) {
        ASSERT_TRUE(testkit::WriteFile(mtd, c.mtd));
    }
    testsupport::RecordingSystem sys;
    sys.moved["/proc/mtd"] = mtd;
    testkit::OutputCapture out;
    StopGarbageCollectors();
    out.Stop();
    std::vector<testsupport::RunCall> expected;
    for (const std::string& k : c.kills) {
        expected.push_back({"sh", k});
    }
    EXPECT_EQ(sys.calls, expected);
    EXPECT_EQ(out.Out(), c.out);
    std::string logged;
    for (const std::string& m : log.Messages()) {
        logged += m;
    }
    EXPECT_EQ(logged, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Collectors, ::testing::ValuesIn(kCollectorCases),
                         testkit::CaseName());

}  // namespace
