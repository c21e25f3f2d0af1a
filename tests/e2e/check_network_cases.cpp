// Check-only runs of a package fetched by TFTP or FTP from a real server on the
// sandbox's loopback.
#include <string>
#include <vector>

#include "check_run.h"
#include "testkit/case_name.h"

namespace e2e {
namespace {

const char* const kStartTftp =
    "Start update process: /usr/sbin/update -tftp 127.0.0.1 all -check ";
const char* const kTftpCmd =
    "loading cmd: mkdir -p '/tmp';tftp -g -r 'Program.bin' -l '/tmp/Program.bin' '127.0.0.1' "
    "-b 8192 2>>/var/log/update.log\n";

// GCC 12 at -O3 takes the clean-up path of this table's initialiser for a use
// of uninitialised strings (a false positive); the table itself is plain.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::vector<CheckCase> Cases() {
    return {
    {.name = "TftpGood",
     .source = Source::Tftp,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {kStartTftp, "cp lib and tools.",
                 "loading Program.bin....", "done!", "sub image count 9"},
     .log = {kTftpCmd, "done!\n", "open file:/tmp/Program.bin\n", "Read head crc: "}},
    {.name = "TftpSignedCorrupt",
     .source = Source::Tftp,
     .package = {},
     .damage = Damage::DataByte,
     .device = {.pubKey = true},
     .status = 247,
     .console = {"loading Program.bin....", "done!", "update check crc failed.", "err:-9!"},
     .log = {kTftpCmd, "update check crc failed.\n"}},
    {.name = "TftpAnswersOnThirdTry",
     .source = Source::TftpThirdTry,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {"loading Program.bin....", "done!", "sub image count 9"},
     .log = {kTftpCmd, "File not found", "File not found", "done!\n",
             "open file:/tmp/Program.bin\n"}},
    {.name = "TftpUnreachable",
     .source = Source::Unreachable,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 255,
     .console = {"loading Program.bin....", "load bin file failed! please try again!",
                 "Get remote bin file failed.", "Failed to get Image head.", "err:-1!",
                 "load or update failed!err:-1"},
     .log = {"loading cmd: mkdir -p '/tmp';tftp -g -r 'Program.bin' -l '/tmp/Program.bin' "
             "'10.9.9.9' -b 8192 2>>/var/log/update.log\n",
             "load bin file failed! please try again!\n"}},
    {.name = "FtpGood",
     .source = Source::Ftp,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -ftp 127.0.0.1 all -u ops -p ****** "
                 "-check ",
                 "loading Program.bin....", "done!", "sub image count 9"},
     .log = {"password:******\n",
             "loading cmd: mkdir -p '/tmp';ftpget -u 'ops' -p ****** '127.0.0.1' "
             "'/tmp/Program.bin' 'Program.bin' 2>>/var/log/update.log\n",
             "done!\n", "open file:/tmp/Program.bin\n", "Read head crc: "}},
    };
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

}  // namespace

// The prefix Network keeps these test names apart from the local ones, which instantiate the same
// CheckOnlyRun suite.
INSTANTIATE_TEST_SUITE_P(Network, CheckOnlyRun, ::testing::ValuesIn(Cases()),
                         testkit::CaseName());

}  // namespace e2e
