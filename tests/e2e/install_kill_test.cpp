// A first stage killed while its second stage is between the erase and the
// write of a partition: the second stage keeps the run lock, so a new run
// is refused while it writes and the device is not reset under it; the
// next run after it removes the link the killed run left behind.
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
using devroot::RunOptions;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

TEST(KilledFirstStage, ItsSecondStageKeepsNewRunsOut) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "all")));
    // Each write waits two seconds after its erase: the window to kill in.
    root.InstallStandin("nandwrite", "/test/slow/nandwrite");
    root.WriteFile("/usr/sbin/nandwrite",
                   "#!/bin/sh\nsleep 2\nexec /test/slow/nandwrite \"$@\"\n", 0755);

    // Waits for a log text, at most 30 s.
    auto waitFor = [](const char* text, int code) {
        return std::string("n=0; until grep -q '") + text +
               "' /var/log/update.log 2>/dev/null; do n=$((n+1)); [ $n -gt 3000 ] && exit " +
               std::to_string(code) + "; sleep 0.01; done; ";
    };
    const std::string script =
        "mkdir -p /var/r; /usr/sbin/update -local /mnt/usb all -wait > /var/r/first.out 2>&1 & "
        "first=$!; " +
        waitFor("/tmp/busybox flash_eraseall /dev/mtd4", 3) +
        "kill -9 $first; "
        "/usr/sbin/update -local /mnt/usb all -wait > /var/r/next.out 2>&1; "
        "echo $? > /var/r/next.rc; " +
        waitFor("update all success!", 4) +
        "sleep 1; ls /tmp > /var/r/tmp.before; "
        "/usr/sbin/update -local /mnt/usb all -check > /var/r/check.out 2>&1; "
        "echo $? > /var/r/check.rc";
    RunOptions o = WithShim();
    if (devroot::UpdaterIsEmulated()) {
        o.devsimArgs.push_back("--arm-binfmt");
    }
    RunResult r = root.Shell(script, o);

    ASSERT_EQ(r.status, 0) << r.outcome << "\n" << r.out << r.err
                           << root.ReadFile("/var/r/next.out").value_or("");
    EXPECT_FALSE(r.reset);
    EXPECT_NE(root.ReadProc("rmc/test").value_or(""), "r");
    // The new run was refused while the orphaned second stage wrote.
    EXPECT_EQ(root.ReadFile("/var/r/next.out").value_or(""), "Update is running, please wait.\n");
    EXPECT_EQ(root.ReadFile("/var/r/next.rc").value_or(""), "255\n");
    // The orphan finished its writes undisturbed.
    EXPECT_TRUE(Flash(root, "/dev/mtd4") == im.kernel + Erased(kPartition - im.kernel.size()))
        << "kernel partition differs";
    EXPECT_TRUE(Flash(root, "/dev/mtd5") == im.program + Erased(kPartition - im.program.size()))
        << "program partition differs";
    // The killed run's link stayed until the next run that was alone.
    EXPECT_NE(root.ReadFile("/var/r/tmp.before").value_or("").find("lnAll.bin"),
              std::string::npos);
    EXPECT_EQ(root.ReadFile("/var/r/check.rc").value_or(""), "0\n")
        << root.ReadFile("/var/r/check.out").value_or("");
    EXPECT_FALSE(root.Exists("/tmp/lnAll.bin"));
    ExpectLogTexts(root.ReadFile("/var/log/update.log").value_or(""),
                   {"Start update process: /usr/sbin/update -local /mnt/usb all -check",
                    "removed stale link /tmp/lnAll.bin"});
}

}  // namespace
