// Selecting another board of the built-in table in a test.
//
//   testsupport::ScopedBoardProfile board(11);   // an eMMC board
//   ... ActiveProfile().Medium == MEDIUM_EMMC ...
#pragma once

#include <cstdint>

namespace testsupport {

// Makes the board profile of key active (on the device's chip layout) while
// it lives; the device's own profile is selected again when it ends. A key
// the table lacks fails the test.
class ScopedBoardProfile {
public:
    explicit ScopedBoardProfile(int32_t key);
    ~ScopedBoardProfile();
    ScopedBoardProfile(const ScopedBoardProfile&) = delete;
    ScopedBoardProfile& operator=(const ScopedBoardProfile&) = delete;
};

// Makes the board profile of key active for the rest of the test program
// (the fixture that needs it selects the device's again). Fails the test for
// a key the table lacks.
void UseBoardProfile(int32_t key);

}  // namespace testsupport
