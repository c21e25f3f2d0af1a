// An installing run of a package that carries a customization archive, on a
// device whose capability file names its languages: the second stage loads
// the language configuration and the archive's files inside the
// installation, in order, and the stand-ins of loadtools and flash_tool
// receive them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zip_maker.h"
#include "devroot.h"
#include "e2e_support.h"
#include "install_run.h"
#include "testkit/files.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

constexpr char kDevcap[] =
    "<?xml version=\"1.0\"?>\n<DevCap><Custom><ACustomCfg SupportLanguage=\"3\"/></Custom>"
    "<CurLanguage>1</CurLanguage></DevCap>\n";
constexpr char kManuInfo[] = "MODEL:X5\nMAC_ADDRESS:00:00:00:00:00:00\n";
constexpr char kCfgInfo[] = "@@\r\nBRAND:2\r\n$$\r\n";

TEST(OemInstallRun, LanguageAndCustomizationInsideTheInstallation) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    root.WriteFile("/var/devcap/devcap.xml", kDevcap);
    root.WriteProc("env", "MAC_ADDRESS=aa:bb:cc:dd:ee:ff\n");
    const std::string zip = oemtest::MakeZip({{.name = "oem/manuinfo.txt", .data = kManuInfo},
                                              {.name = "oem/cfginfo.txt", .data = kCfgInfo}});
    Images im;
    im.custom = zip;
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "custom")));

    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all"}, WithShim());
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    ExpectLogTexts(log, {"Get xml language default:1, support:3,0,0,0.\n",
                         "loadtools '/tmp/cfginfo.txt' CfgInfo\n",
                         "customization length: " + std::to_string(zip.size()) + ".\n",
                         "update custom file.\n", "update UPDATE_LoadCustom.\n",
                         "unzip -o '/tmp/oem.unpack/custom.zip' -d '/tmp/oem.unpack' "
                         "</dev/null .\n",
                         "UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n",
                         "loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n",
                         "loadtools '/tmp/oem/cfginfo.txt' CfgInfo\n",
                         "update all success!"});
    // Each step once: in the second stage only.
    EXPECT_EQ(Count(log, "Get xml language default:"), 1u) << log;
    EXPECT_EQ(Count(log, "update UPDATE_LoadCustom.\n"), 1u) << log;

    std::vector<std::vector<std::string>> loads;
    for (const devroot::ToolCall& c : root.CallsOf("loadtools")) {
        loads.push_back(c.Args());
    }
    EXPECT_EQ(loads, (std::vector<std::vector<std::string>>{
                         {"/tmp/cfginfo.txt", "CfgInfo"},
                         {"/tmp/oem/manuinfoTmp.txt", "ManuInfo"},
                         {"/tmp/oem/cfginfo.txt", "CfgInfo"}}));
    EXPECT_EQ(root.Loaded("loadtools", "ManuInfo"),
              std::string("MODEL:X5\nMAC_ADDRESS=aa:bb:cc:dd:ee:ff\n"));
    // The archive's file, loaded after the language configuration.
    EXPECT_EQ(root.Loaded("loadtools", "CfgInfo"), std::string(kCfgInfo));
    EXPECT_FALSE(root.Exists("/tmp/cfginfo.txt"));
    // The partitions still hold the images.
    EXPECT_TRUE(Flash(root, "/dev/mtd4") == im.kernel + Erased(kPartition - im.kernel.size()));
}

// An archive that would put a package and an updater of its own into /tmp,
// with an entry twice, and an operator answering every question unzip could
// ask: it is refused before unpacking, nothing is asked, and the verified
// package's images reach the flash.
TEST(OemInstallRun, ArchiveOutsideOemNeverReplacesThePackage) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    DeviceRoot root;
    PrepareNandDevice(root);
    Images im;
    const std::string forged(300000, 'F');
    im.custom = oemtest::MakeZip({{.name = "oem/cfginfo.txt", .data = kCfgInfo},
                                  {.name = "oem/cfginfo.txt", .data = kCfgInfo},
                                  {.name = "Program.bin", .data = forged},
                                  {.name = "busybox", .data = "#!/bin/sh\nexit 0\n"}});
    root.WriteFile("/mnt/usb/Program.bin", testkit::ReadFile(BuildPackage(root, im, "custom")));

    devroot::RunOptions options = WithShim();
    options.stdinText = std::string(20, 'A') + "\n";
    RunResult r = root.Run({"/usr/sbin/update", "-local", "/mnt/usb", "all"}, options);
    EXPECT_TRUE(r.reset) << r.outcome << "\n" << r.out << r.err;
    const std::string log = root.ReadFile("/var/log/update.log").value_or("");

    ExpectLogTexts(log, {"update UPDATE_LoadCustom.\n",
                         "custom archive /tmp/custom.zip: entry \"oem/cfginfo.txt\" comes twice, "
                         "not unpacked\n",
                         "tar file /tmp/custom.zip failed.\n", "load custom failed.\n",
                         "update all success!"});
    EXPECT_EQ(r.out.find("replace"), std::string::npos) << r.out;
    EXPECT_TRUE(root.CallsOf("loadtools").empty());
    EXPECT_FALSE(root.Exists("/tmp/oem"));
    EXPECT_TRUE(Flash(root, "/dev/mtd4") == im.kernel + Erased(kPartition - im.kernel.size()));
    EXPECT_TRUE(Flash(root, "/dev/mtd5") == im.program + Erased(kPartition - im.program.size()));
}

}  // namespace
