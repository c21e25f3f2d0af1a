/*
 * Pins the built-in board and chip tables and the lookups over them, a few rows field by field.
 * Selecting a board makes its row the active profile and joins the chip layout to it; in the table
 * itself each row's Layout stays null. The active profile is shared by the whole process and
 * outlives a test, so tests that read it select the default board first, and the one that switches
 * to key 11 selects the default again at its end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "flash/layout.h"
#include "system_double.h"

namespace {

TEST(BoardProfile, ActiveProfileIsKey9WithLayout23) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    const BoardProfile& p = ActiveProfile();
    EXPECT_EQ(p.Key, 9);
    EXPECT_EQ(p.Medium, MEDIUM_NAND);
    EXPECT_EQ(p.ComponentMask, 0xDFu);
    struct {
        int slot;
        int32_t item;
        const char* device;
    } const expected[] = {
        {kSlotUboot, 0, "/dev/mtd1"},   {kSlotConfig, 2, "/dev/mtd3"},
        {kSlotKernel, 3, "/dev/mtd4"},  {kSlotProgram, 4, "/dev/mtd5"},
        {9, 9, "/dev/mtd7"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(p.Slots[e.slot].ItemIndex, e.item) << "slot " << e.slot;
        EXPECT_STREQ(p.Slots[e.slot].Device, e.device) << "slot " << e.slot;
    }
    // A null Device marks an unused slot. The count equals the number of rows listed above, so a
    // sixth slot gaining a device fails here even though no row names it.
    int used = 0;
    for (const PartitionSlot& s : p.Slots) used += s.Device != nullptr;
    EXPECT_EQ(used, 5);

    ASSERT_NE(p.Layout, nullptr);
    const ChipPartition& kernel = p.Layout->Entries[kChipKernel];
    EXPECT_STREQ(kernel.Name, "kernel");
    EXPECT_EQ(kernel.Offset, 0x16C0000u);
    EXPECT_EQ(kernel.Size, 0xA00000u);
    EXPECT_EQ(p.Layout->Entries[kChipActivex].Size, 0u);
    EXPECT_EQ(p.Layout->Entries[kChipTvconfig].Size, 0u);
    EXPECT_STREQ(p.Layout->Entries[29].Name, "process");
    EXPECT_EQ(p.Layout->Entries[29].Offset, 0xBF00000u);
}

// Another board of the table joins the same chip layout; a key the table
// lacks changes nothing.
TEST(BoardProfile, SelectionByKeyKeepsTheChipAndRefusesUnknownKeys) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    const ChipLayout* chip = ActiveProfile().Layout;
    ASSERT_EQ(SelectBoardProfileByKey(11), 0);
    EXPECT_EQ(ActiveProfile().Key, 11);
    EXPECT_EQ(ActiveProfile().Medium, MEDIUM_EMMC);
    EXPECT_STREQ(ActiveProfile().Slots[kSlotKernel].Device, "/dev/mmcblk0p7");
    // Compares pointers: both boards share one layout object, not two equal copies.
    EXPECT_EQ(ActiveProfile().Layout, chip);

    // Keys run from 0 to the count less one, so these two are the nearest values outside the
    // range; a refused key must leave 11 active.
    EXPECT_EQ(SelectBoardProfileByKey(kBoardProfileCount), -1);
    EXPECT_EQ(SelectBoardProfileByKey(-1), -1);
    EXPECT_EQ(ActiveProfile().Key, 11);
    ASSERT_EQ(SelectBoardProfile(), 0);
    EXPECT_EQ(ActiveProfile().Key, 9);
}

TEST(BoardProfile, UnusedSlotNeverMatches) {
    ASSERT_EQ(SelectBoardProfile(), 0);
    const BoardProfile& p = ActiveProfile();
    EXPECT_FALSE(SlotDeviceIs(p.Slots[kSlotActivex], "/dev/mtd6"));
    // Two nulls must not count as a match, or a caller without a device name would hit an unused
    // slot.
    EXPECT_FALSE(SlotDeviceIs(p.Slots[kSlotActivex], nullptr));
    EXPECT_TRUE(SlotDeviceIs(p.Slots[kSlotProgram], "/dev/mtd5"));
}

TEST(BoardProfile, TableRowsSpotChecks) {
    const BoardProfile* t = BoardProfileTable();
    for (int k = 0; k < kBoardProfileCount; ++k) {
        EXPECT_EQ(t[k].Key, k);
        EXPECT_EQ(t[k].Layout, nullptr);
    }
    EXPECT_EQ(t[16].ComponentMask, 0x100FFu);
    EXPECT_STREQ(t[16].Slots[kSlotMdc].Device, "/dev/mmcblk0p15");
    EXPECT_EQ(t[16].Slots[kSlotMdc].ItemIndex, 17);
    EXPECT_EQ(t[14].Slots[kSlotProgram].ItemIndex, 4);
    EXPECT_STREQ(t[14].Slots[kSlotProgram].Device, "/dev/mtd13");
    EXPECT_STREQ(t[10].Slots[7].Device, "/dev/sda9");
    EXPECT_EQ(t[6].Slots[kSlotTvconfig].ItemIndex, 14);
    EXPECT_EQ(t[3].Medium, MEDIUM_NOR);
    EXPECT_EQ(t[11].Medium, MEDIUM_EMMC);
}

TEST(ChipLayout, Lookup) {
    EXPECT_EQ(FindChipLayout(7), nullptr);
    const ChipLayoutRow* row = FindChipLayout(23);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, &ChipLayoutDirectory()[0]);
    EXPECT_EQ(row->Layout->Entries[0].Size, 0x10000000u);
    EXPECT_EQ(row->Layout->Entries[0].EraseSize, 0x20000u);
}

}  // namespace
