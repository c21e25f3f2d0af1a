/*
 * Builds the board profiles and the chip layout as constants during compilation, then joins one of
 * each into the single active profile at run time. The compact rows of kProfiles are widened into
 * full BoardProfile records whose layout pointer is still null. SelectBoardProfileByKey looks up
 * both halves, copies the profile into g_active and adds the layout there. Readers get g_active by
 * reference, so a selection has to succeed first; until then it holds zeros and null pointers.
 */
#include "flash/layout.h"

#include <cstring>
#include <array>
#include <initializer_list>
#include <utility>

namespace {

// Names its slot explicitly, so a row lists just the slots a board uses; item and device go
// unchanged into ItemIndex and Device of that slot.
struct SlotInit {
    int slot;
    int32_t item;
    const char* device;
};

// A struct around the array, because a function cannot return a plain array by value.
struct ProfileSlots {
    PartitionSlot s[kSlotCount];
};

// Starts from empty slots and fills the listed ones: {6, 4, "/dev/mtd5"} sets s[6] to item 4 on
// /dev/mtd5. An unlisted slot keeps item 0 and a null device. Since item 0 is also a real value in
// the tables, only the null device tells an unused slot. A slot number outside 0 to kSlotCount - 1
// stops the compilation of kProfiles, and a slot listed twice keeps its last entry.
constexpr ProfileSlots MakeSlots(std::initializer_list<SlotInit> init) {
    ProfileSlots out{};
    for (const SlotInit& i : init) {
        out.s[i.slot] = PartitionSlot{.ItemIndex = i.item, .Device = i.device};
    }
    return out;
}

// mask becomes ComponentMask as it stands. The row carries no key, so inserting or reordering rows
// renumbers the profiles after it.
struct ProfileInit {
    FlashMedium medium;
    uint32_t mask;
    ProfileSlots slots;
};

// Rows in key order; the key of a row is its position.
constexpr ProfileInit kProfiles[kBoardProfileCount] = {
    /* 0 */ {MEDIUM_NAND, 0xFF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"},
                        {9, 9, "/dev/mtd7"}})},
    /* 1 */ {MEDIUM_NAND, 0x1F,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd6"}})},
    /* 2 */ {MEDIUM_NAND, 0x1F,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"},
                        {9, 9, "/dev/mtd7"}})},
    /* 3 */ {MEDIUM_NOR, 0x7FF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"},
                        {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"}, {11, 7, "/dev/mtd2"},
                        {12, 11, "/dev/mtd9"}, {13, 12, "/dev/mtd10"}, {14, 13, "/dev/mtd11"}})},
    /* 4 */ {MEDIUM_NOR, 0xFF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd7"},
                        {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"}, {11, 7, "/dev/mtd2"}})},
    /* 5 */ {MEDIUM_NOR, 0x107F,
             MakeSlots({{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"}, {2, 10, "/dev/bootlogo_zh"},
                        {3, 2, "/dev/sda7"}, {4, 3, "/dev/sda3"}, {6, 4, "/dev/sda8"},
                        {8, 5, "/dev/sda6"}, {10, 6, "/dev/bootlogo_en"},
                        {11, 7, "/dev/bootlogo_non"}, {13, 15, "/dev/sda5"}})},
    /* 6 */ {MEDIUM_NAND, 0x8FF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                        {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd7"},
                        {15, 14, "/dev/mtd9"}})},
    /* 7 */ {MEDIUM_NAND, 0x27FF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"},
                        {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"}, {11, 7, "/dev/mtd2"},
                        {12, 11, "/dev/mtd9"}, {13, 12, "/dev/mtd10"}, {14, 13, "/dev/mtd11"}})},
    /* 8 */ {MEDIUM_NAND, 0x20FF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                        {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"},
                        {9, 9, "/dev/mtd7"}})},
    /* 9 */ {MEDIUM_NAND, 0xDF,
             MakeSlots({{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                        {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd7"}})},
    /* 10 */ {MEDIUM_NOR, 0x107F,
              MakeSlots({{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"},
                         {2, 10, "/dev/bootlogo_zh"}, {3, 2, "/dev/sda7"}, {4, 3, "/dev/sda3"},
                         {6, 4, "/dev/sda8"}, {7, 16, "/dev/sda9"}, {8, 5, "/dev/sda6"},
                         {10, 6, "/dev/bootlogo_en"}, {11, 7, "/dev/bootlogo_non"},
                         {13, 15, "/dev/sda5"}})},
    /* 11 */ {MEDIUM_EMMC, 0xFF,
              MakeSlots({{1, 0, "/dev/mmcblk0p1"}, {2, 1, "/dev/mmcblk0p3"},
                         {3, 2, "/dev/mmcblk0p6"}, {4, 3, "/dev/mmcblk0p7"},
                         {6, 4, "/dev/mmcblk0p8"}, {8, 5, "/dev/mmcblk0p9"},
                         {9, 9, "/dev/mmcblk0p12"}, {10, 6, "/dev/mmcblk0p4"},
                         {11, 7, "/dev/mmcblk0p5"}})},
    /* 12 */ {MEDIUM_NOR, 0xDF,
              MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                         {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd7"},
                         {10, 6, "/dev/mtd2"}, {11, 7, "/dev/mtd2"}})},
    /* 13 */ {MEDIUM_NOR, 0xDF,
              MakeSlots({{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                         {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd7"},
                         {10, 6, "/dev/mtd2"}, {11, 7, "/dev/mtd2"}})},
    /* 14 */ {MEDIUM_NAND, 0xC0DF,
              MakeSlots({{1, 0, "/dev/mtd2"}, {3, 2, "/dev/mtd8"}, {4, 3, "/dev/mtd9"},
                         {6, 4, "/dev/mtd13"}, {9, 9, "/dev/mtd7"}, {16, 15, "/dev/mtd0"},
                         {17, 16, "/dev/mtd1"}})},
    /* 15 */ {MEDIUM_EMMC, 0x40FF,
              MakeSlots({{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"},
                         {4, 3, "/dev/mmcblk0p4"}, {6, 4, "/dev/mmcblk0p5"},
                         {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                         {16, 15, "/dev/mmcblk0p15"}})},
    /* 16 */ {MEDIUM_EMMC, 0x100FF,
              MakeSlots({{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"},
                         {4, 3, "/dev/mmcblk0p4"}, {6, 4, "/dev/mmcblk0p5"},
                         {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                         {18, 17, "/dev/mmcblk0p15"}})},
    /* 17 */ {MEDIUM_EMMC, 0x40FF,
              MakeSlots({{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"},
                         {4, 3, "/dev/mmcblk0p4"}, {6, 4, "/dev/mmcblk0p5"},
                         {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                         {16, 15, "/dev/mmcblk0p14"}})},
    /* 18 */ {MEDIUM_EMMC, 0x40FF,
              MakeSlots({{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"},
                         {4, 3, "/dev/mmcblk0p4"}, {6, 4, "/dev/mmcblk0p5"},
                         {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                         {16, 15, "/dev/mmcblk0p15"}})},
};

// Uses key both as the row index and as the stored Key, which keeps the two equal. Layout stays
// null here and is set only in the active copy.
constexpr BoardProfile MakeProfile(int key) {
    BoardProfile p{};
    p.Key = key;
    p.Medium = kProfiles[key].medium;
    p.ComponentMask = kProfiles[key].mask;
    for (int i = 0; i < kSlotCount; ++i) {
        p.Slots[i] = kProfiles[key].slots.s[i];
    }
    p.Layout = nullptr;
    return p;
}

template <size_t... I>
constexpr auto MakeTable(std::index_sequence<I...>) {
    return std::array<BoardProfile, sizeof...(I)>{MakeProfile(I)...};
}

constexpr auto kProfileTable = MakeTable(std::make_index_sequence<kBoardProfileCount>{});

// Copies at most 15 characters of the name, so the zeroed 16th byte always ends it;
// "bootlogo_non.gz" is exactly that long. A longer name would be cut without an error. Each entry
// gets an erase size of 0x20000, 128 KiB.
constexpr ChipPartition Part(const char* name, uint64_t offset, uint64_t size, uint32_t flags) {
    ChipPartition p{};
    for (int i = 0; name[i] != '\0' && i < 15; ++i) {
        p.Name[i] = name[i];
    }
    p.Offset = offset;
    p.Size = size;
    p.EraseSize = 0x20000;
    p.Flags = flags;
    return p;
}

// Layout 23: a 256 MiB chip with 128 KiB erase blocks.
constexpr ChipLayout MakeLayout23() {
    // Entries are placed by role number, not by address, and gaps such as kChipActivex (6) stay
    // zeroed with an empty name and size 0. Entry 0 spans the whole chip and so overlaps the
    // others. Neighbouring sizes have to fit: program starts at 0x2380000 and is 0x9B80000 long,
    // so it ends at 0xBF00000, where process begins and runs to 0x10000000, the end of the chip.
    ChipLayout l{};
    l.Entries[0] = Part("chip", 0x0, 0x10000000, 1);
    l.Entries[1] = Part("uboot", 0x140000, 0x180000, 1);
    l.Entries[2] = Part("env", 0x4C0000, 0x80000, 1);
    l.Entries[3] = Part("config", 0x6C0000, 0x1000000, 1);
    l.Entries[4] = Part("kernel", 0x16C0000, 0xA00000, 1);
    l.Entries[5] = Part("program", 0x2380000, 0x9B80000, 1);
    l.Entries[7] = Part("backenv", 0x20C0000, 0x80000, 1);
    l.Entries[8] = Part("custom", 0x2280000, 0xC0000, 1);
    l.Entries[12] = Part("bootlogo_zh.gz", 0x640000, 0x80000, 0);
    l.Entries[13] = Part("bootlogo_en.gz", 0x5C0000, 0x80000, 0);
    l.Entries[14] = Part("bootlogo_non.gz", 0x540000, 0x80000, 0);
    l.Entries[15] = Part("fenv", 0x440000, 0x80000, 1);
    l.Entries[17] = Part("erasecnt", 0x2240000, 0x40000, 1);
    l.Entries[18] = Part("panic", 0x2140000, 0x100000, 1);
    l.Entries[19] = Part("ubootbak", 0x2C0000, 0x180000, 1);
    l.Entries[22] = Part("previewlogo.gz", 0x2340000, 0x40000, 1);
    l.Entries[23] = Part("cistop", 0x0, 0x20000, 1);
    l.Entries[24] = Part("cis", 0x20000, 0x20000, 1);
    l.Entries[29] = Part("process", 0xBF00000, 0x4100000, 1);
    return l;
}

constexpr ChipLayout kLayout23 = MakeLayout23();

// Fills one row of 29. The others keep key 0 and a null layout, so finding a row does not yet mean
// having a layout.
constexpr std::array<ChipLayoutRow, kChipDirectoryRows> MakeDirectory() {
    std::array<ChipLayoutRow, kChipDirectoryRows> d{};
    d[0] = ChipLayoutRow{.Key = 23, .Layout = &kLayout23};
    return d;
}

constexpr auto kChipDirectory = MakeDirectory();

BoardProfile g_active{};

}  // namespace

const BoardProfile* BoardProfileTable() { return kProfileTable.data(); }
const ChipLayoutRow* ChipLayoutDirectory() { return kChipDirectory.data(); }

// Returns the first match. Key 0 matches an unfilled row, so the caller checks Layout as well as
// the pointer.
const ChipLayoutRow* FindChipLayout(int32_t key) {
    for (const ChipLayoutRow& row : kChipDirectory) {
        if (row.Key == key) {
            return &row;
        }
    }
    return nullptr;
}

int SelectBoardProfile() { return SelectBoardProfileByKey(kDeviceProfileKey); }

// Both lookups finish before g_active is touched, so a failed call returns -1 and leaves the
// earlier selection in force. With keys 9 and 23 the result is NAND with mask 0xDF, /dev/mtd1 in
// slot 1, and kLayout23.
int SelectBoardProfileByKey(int32_t key) {
    const BoardProfile* chosen = nullptr;
    for (const BoardProfile& p : kProfileTable) {
        if (p.Key == key) {
            chosen = &p;
            break;
        }
    }
    if (chosen == nullptr) {
        return -1;
    }
    const ChipLayoutRow* row = FindChipLayout(kDeviceChipLayoutKey);
    if (row == nullptr || row->Layout == nullptr) {
        return -1;
    }
    // The order matters: the copy brings the table's null Layout with it and would erase a layout
    // set before it.
    g_active = *chosen;
    g_active.Layout = row->Layout;
    return 0;
}

// The reference is to the one shared object, so a later selection changes what its holders see.
const BoardProfile& ActiveProfile() { return g_active; }

// A null on either side gives false before strcmp, which must not receive one. Another path to the
// same device does not match.
bool SlotDeviceIs(const PartitionSlot& slot, const char* path) {
    return slot.Device != nullptr && path != nullptr && strcmp(slot.Device, path) == 0;
}
