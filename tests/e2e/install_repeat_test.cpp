// Runs that wait instead of rebooting, one after another on one device.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "install_run.h"
#include "testkit/files.h"
#include "testkit/lines.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;
using namespace e2einstall;

// Runs that wait instead of rebooting, one after another on one device:
// each ends with its record entry whole and no package left in /tmp.
TEST(InstallRun, TwentyWaitingRunsInARow) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root, false);
    Images im;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "all")));
    for (int run = 1; run <= 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        root.MakeFlash("/dev/mtd5", kPartition, 0x00);
        RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all", "-wait"},
                               WithShim());
        ASSERT_EQ(r.status, 0) << r.outcome << "\n" << r.out << r.err;
        EXPECT_FALSE(r.reset);
        EXPECT_TRUE(Flash(root, "/dev/mtd5").compare(0, im.program.size(), im.program) == 0);
        const std::vector<std::string> record =
            testkit::Lines(root.ReadFile("/var/runtime/log/update_record.log").value_or(""));
        ASSERT_EQ(record.size(), 3u * static_cast<size_t>(std::min(run, 10)));
        for (size_t e = 0; e < record.size(); e += 3) {
            EXPECT_EQ(record[e], "Previous Verion: KQLTV700R015B02");
            EXPECT_EQ(record[e + 1], "Upgraded Verion: KQLTV700R015B05");
            EXPECT_FALSE(record[e + 2].empty());
        }
        EXPECT_FALSE(root.Exists("/tmp/Program.bin"));
        EXPECT_FALSE(root.Exists("/tmp/lnAll.bin"));
    }
}

}  // namespace
