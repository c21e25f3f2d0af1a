/*
 * Selects a board profile by key; the ASSERT sits in a void function because a constructor cannot
 * hold one.
 */
#include "board_profile.h"

#include <gtest/gtest.h>

#include "flash/layout.h"

namespace testsupport {

void UseBoardProfile(int32_t key) {
    ASSERT_EQ(SelectBoardProfileByKey(key), 0) << "no board profile of key " << key;
}

ScopedBoardProfile::ScopedBoardProfile(int32_t key) { UseBoardProfile(key); }

ScopedBoardProfile::~ScopedBoardProfile() { EXPECT_EQ(SelectBoardProfile(), 0); }

}  // namespace testsupport
