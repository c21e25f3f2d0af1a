// Check-only runs of a package in a local directory.
#include <string>
#include <vector>

#include "check_run.h"
#include "testkit/case_name.h"

namespace e2e {
namespace {

const char* const kStartLocal =
    "Start update process: /usr/sbin/update -local /mnt/usb all -check ";
const char* const kStartLocalTmp =
    "Start update process: /usr/sbin/update -local /tmp all -check ";

// GCC 12 at -O3 takes the clean-up path of this table's initialiser for a use
// of uninitialised strings (a false positive); the table itself is plain.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::vector<CheckCase> Cases() {
    return {
    {.name = "LocalGood",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {kStartLocal, "cp lib and tools.", "sub image count 9"},
     .log = {"UPDATE_LoadUpdate\n",
             "open file:/mnt/usb/Program.bin\n", "Board Compatible\n", "Read head crc: "}},
    {.name = "LocalSignedGood",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {.pubKey = true},
     .status = 0,
     .console = {kStartLocal, "sub image count 9"},
     .log = {"open file:/mnt/usb/Program.bin\n", "Read head crc: ", "Count sha256 over!\n"}},
    {.name = "LocalCorruptData",
     .source = Source::Local,
     .package = {},
     .damage = Damage::DataByte,
     .device = {},
     .status = 247,
     .console = {"update check crc failed.", "err:-9!", "load or update failed!err:-9"},
     .log = {"Read head crc: ", "update check crc failed.\n", "err:-9!\n"}},
    {.name = "LocalTamperedSigned",
     .source = Source::Local,
     .package = {},
     .damage = Damage::TableReserved,
     .device = {.pubKey = true},
     .status = 244,
     .console = {"update check digital signature failed.", "err:-12!",
                 "load or update failed!err:-12"},
     .log = {"Read head crc: ", "update check digital signature failed.\n", "err:-12!\n"}},
    // Without the key the same package passes: only the CRC is checked.
    {.name = "LocalTamperedNoKey",
     .source = Source::Local,
     .package = {},
     .damage = Damage::TableReserved,
     .device = {},
     .status = 0,
     .console = {kStartLocal},
     .log = {"Read head crc: "}},
    {.name = "LocalBoardNotListed",
     .source = Source::Local,
     .package = {.compat = "Y7-OTHER"},
     .damage = Damage::None,
     .device = {},
     .status = 248,
     .console = {"Board type is not compatible.", "check update valid failed.", "err:-8!",
                 "load or update failed!err:-8"},
     .log = {"Get compatible board type: Y7-OTHER, pszBoardType: X5-BOARD-A\n",
             "Board type is not compatible.\n"}},
    {.name = "LocalNotNewer",
     .source = Source::Local,
     .package = {.pub = kInstalledPub},
     .damage = Damage::None,
     .device = {},
     .status = 249,
     .console = {"Local version bigger than or equal as update version, not need update!",
                 "check update valid failed.", "err:-7!", "load or update failed!err:-7"},
     .log = {"Board Compatible\n", "not need update!\n"}},
    {.name = "LocalForbiddenPair",
     .source = Source::Local,
     .package = {.inner = "PQLTV900R012B01"},
     .damage = Damage::None,
     .device = {.installedInner = "PQLTV900R012B70"},
     .status = 243,
     .console = {"Local version is PQLTV900R012B70, but New version is PQLTV900R012B01",
                 "check update valid failed.", "err:-13!", "load or update failed!err:-13"},
     .log = {"Board Compatible\n", "Local version is PQLTV900R012B70"}},
    // The operator's package in /tmp, where downloads land, stays where it
    // is whatever the check finds.
    {.name = "LocalTmpGood",
     .source = Source::LocalTmp,
     .package = {},
     .damage = Damage::None,
     .device = {},
     .status = 0,
     .console = {kStartLocalTmp, "sub image count 9"},
     .log = {"open file:/tmp/Program.bin\n", "Read head crc: "}},
    {.name = "LocalTmpCorruptData",
     .source = Source::LocalTmp,
     .package = {},
     .damage = Damage::DataByte,
     .device = {},
     .status = 247,
     .console = {kStartLocalTmp, "update check crc failed.", "load or update failed!err:-9"},
     .log = {"Read head crc: ", "update check crc failed.\n"}},
    {.name = "LocalTmpBoardNotListed",
     .source = Source::LocalTmp,
     .package = {.compat = "Y7-OTHER"},
     .damage = Damage::None,
     .device = {},
     .status = 248,
     .console = {kStartLocalTmp, "Board type is not compatible.", "load or update failed!err:-8"},
     .log = {"Board type is not compatible.\n"}},
    {.name = "LocalTmpNotNewer",
     .source = Source::LocalTmp,
     .package = {.pub = kInstalledPub},
     .damage = Damage::None,
     .device = {},
     .status = 249,
     .console = {kStartLocalTmp, "check update valid failed.", "load or update failed!err:-7"},
     .log = {"not need update!\n"}},
    {.name = "LocalNoLoaderInLib",
     .source = Source::Local,
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 251,
     .console = {"cp lib and tools.", "err:-5!", "load or update failed!err:-5"},
     .log = {"cp lib and tools.\n", "Falied to read LD lib source\n"}},
    // The configuration component needs no tools in RAM.
    {.name = "LocalConfigNothingToDo",
     .source = Source::Local,
     .words = {"config"},
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -local /mnt/usb config -check ",
                 "Nothing to do.", "sub image count 9"},
     .log = {"Nothing to do.\n", "Read head crc: "}},
    // A boot loader second stage asks first; a refusal ends the run.
    {.name = "LocalBootLoaderRefused",
     .source = Source::Local,
     .words = {"u-boot", "-loop"},
     .package = {},
     .damage = Damage::None,
     .device = {.loaderInLib = false},
     .status = 255,
     .console = {"Nothing to do.", "sub image count 9", "user quit updating u-boot.bin!",
                 "err:-1!", "load or update failed!err:-1"},
     .log = {"Nothing to do.\n", "warning: it will be a risk to update u-boot!",
             "user quit updating u-boot.bin!\n"},
     .stdinText = "n\r"},
    // A boot loader run says whether the environment blocks need the
    // rewrite; a check-only run leaves them as they are.
    {.name = "LocalBootLoaderEnvInLine",
     .source = Source::Local,
     .words = {"u-boot"},
     .package = {},
     .damage = Damage::None,
     .device = {.ubootRev = "UB57\n"},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -local /mnt/usb u-boot -check ",
                 "cp lib and tools.", "sub image count 9", "no need to update envcrc bakenvcrc. "},
     .log = {"Board Compatible\n", "\nno need to update envcrc bakenvcrc. \n", "Read head crc: "}},
    {.name = "LocalBootLoaderEnvOldLoader",
     .source = Source::Local,
     .words = {"u-boot"},
     .package = {},
     .damage = Damage::None,
     .device = {.installedInner = "KQLTV700R013B03", .ubootRev = "UB57\n"},
     .status = 0,
     .console = {"Start update process: /usr/sbin/update -local /mnt/usb u-boot -check ",
                 "sub image count 9", "Local need to update env"},
     .log = {"Board Compatible\n", "Local need to update env\n", "Read head crc: "}},
    {.name = "LocalBootLoaderEnvOldImage",
     .source = Source::Local,
     .words = {"u-boot"},
     .package = {.pub = "B0121P05"},
     .damage = Damage::None,
     .device = {.installedInner = "MQLTV700R011B11", .installedPub = "B0121P01",
                .ubootRev = "UB58\n"},
     .status = 0,
     .console = {"sub image count 9", "Image need to update env"},
     .log = {"Board Compatible\n", "Image need to update env\n", "Read head crc: "}},
    };
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

}  // namespace

// CheckOnlyRun comes from the shared header and is also instantiated for the network cases, so the
// prefix Local must differ from the one used there for the test names to stay distinct. The
// unnamed namespace lets both sources define their own Cases() and still link into one program.
// This line has to stay inside e2e, where CheckOnlyRun is found without qualification. Cases()
// returns a temporary vector; ValuesIn copies its elements, so the parameters outlive it. A row
// added to the table becomes a test without any change here.
INSTANTIATE_TEST_SUITE_P(Local, CheckOnlyRun, ::testing::ValuesIn(Cases()),
                         testkit::CaseName());

}  // namespace e2e
