// Check-only runs on a device without the public key file, in the build as
// configured: by default the package is checked by its CRC alone and passes;
// a build that requires signatures (UPDATE_REQUIRE_SIGNATURE) refuses it
// before anything else is read, and still passes a signed package once the
// key is in place.
#include <string>
#include <vector>

#include "check_run.h"
#include "package/signature.h"
#include "testkit/case_name.h"

namespace e2e {
namespace {

const char* const kStartLocal =
    "Start update process: /usr/sbin/update -local /mnt/usb all -check ";
const char* const kRefused =
    "Package refused: no public key /.pub_key on the device, and this updater installs "
    "signed packages only.";

// GCC 12 at -O3 takes the clean-up path of the rows' initialisers for a use
// of uninitialised strings (a false positive); the rows themselves are plain.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::vector<CheckCase> Cases() {
    std::vector<CheckCase> cases;
    if (kUnsignedPackages == UnsignedPackages::Accepted) {
        cases.push_back({.name = "NoKeyAccepted",
                         .source = Source::Local,
                         .package = {},
                         .damage = Damage::None,
                         .device = {},
                         .status = 0,
                         .console = {kStartLocal, "sub image count 9"},
                         .log = {"open file:/mnt/usb/Program.bin\n", "Read head crc: "}});
    } else {
        cases.push_back({.name = "NoKeyRefused",
                         .source = Source::Local,
                         .package = {},
                         .damage = Damage::None,
                         .device = {},
                         .status = 244,
                         .console = {kStartLocal, kRefused, "Failed to get Image head.",
                                     "err:-12!", "load or update failed!err:-12"},
                         .log = {"open file:/mnt/usb/Program.bin\n",
                                 std::string(kRefused) + "\n", "err:-12!\n"}});
    }
    cases.push_back({.name = "KeySignedGood",
                     .source = Source::Local,
                     .package = {},
                     .damage = Damage::None,
                     .device = {.pubKey = true},
                     .status = 0,
                     .console = {kStartLocal, "sub image count 9"},
                     .log = {"Read head crc: ", "Count sha256 over!\n"}});
    return cases;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

}  // namespace

INSTANTIATE_TEST_SUITE_P(Policy, CheckOnlyRun, ::testing::ValuesIn(Cases()), testkit::CaseName());

}  // namespace e2e
