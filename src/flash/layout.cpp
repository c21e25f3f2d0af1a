#include "flash/layout.h"

#include <cstring>
#include <array>
#include <initializer_list>
#include <utility>

#include "common/result.h"

namespace {

struct SlotInit {
    int Slot;
    int32_t ItemIndex;
    const char* Device;
};

// A struct around the array, because a function cannot return a plain array by value.
struct ProfileSlots {
    PartitionSlot s[kSlotCount];
};

constexpr ProfileSlots MakeSlots(std::initializer_list<SlotInit> init) {
    ProfileSlots out{};
    for (const SlotInit& i : init) {
        out.s[i.Slot] = PartitionSlot{.ItemIndex = i.ItemIndex, .Device = i.Device};
    }
    return out;
}

struct ProfileInit {
    FlashMedium Medium;
    uint32_t ComponentMask;
    ProfileSlots Slots;
};

// Rows in key order; the key of a row is its position.
constexpr ProfileInit kProfiles[kBoardProfileCount] = {
    // key 0
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0xFF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
     })},
    // key 1
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0x1F,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd6"},
     })},
    // key 2
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0x1F,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
     })},
    // key 3
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0x7FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd8"},
         {.Slot = 10, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mtd2"},
         {.Slot = 12, .ItemIndex = 11, .Device = "/dev/mtd9"},
         {.Slot = 13, .ItemIndex = 12, .Device = "/dev/mtd10"},
         {.Slot = 14, .ItemIndex = 13, .Device = "/dev/mtd11"},
     })},
    // key 4
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0xFF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd7"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd8"},
         {.Slot = 10, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mtd2"},
     })},
    // key 5
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0x107F,
     .Slots = MakeSlots({
         {.Slot = 0, .ItemIndex = 0, .Device = "/dev/parttable"},
         {.Slot = 1, .ItemIndex = 1, .Device = "/dev/sda1"},
         {.Slot = 2, .ItemIndex = 10, .Device = "/dev/bootlogo_zh"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/sda7"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/sda3"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/sda8"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/sda6"},
         {.Slot = 10, .ItemIndex = 6, .Device = "/dev/bootlogo_en"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/bootlogo_non"},
         {.Slot = 13, .ItemIndex = 15, .Device = "/dev/sda5"},
     })},
    // key 6
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0x8FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
         {.Slot = 15, .ItemIndex = 14, .Device = "/dev/mtd9"},
     })},
    // key 7
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0x27FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd8"},
         {.Slot = 10, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mtd2"},
         {.Slot = 12, .ItemIndex = 11, .Device = "/dev/mtd9"},
         {.Slot = 13, .ItemIndex = 12, .Device = "/dev/mtd10"},
         {.Slot = 14, .ItemIndex = 13, .Device = "/dev/mtd11"},
     })},
    // key 8
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0x20FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mtd6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
     })},
    // key 9
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0xDF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
     })},
    // key 10
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0x107F,
     .Slots = MakeSlots({
         {.Slot = 0, .ItemIndex = 0, .Device = "/dev/parttable"},
         {.Slot = 1, .ItemIndex = 1, .Device = "/dev/sda1"},
         {.Slot = 2, .ItemIndex = 10, .Device = "/dev/bootlogo_zh"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/sda7"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/sda3"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/sda8"},
         {.Slot = 7, .ItemIndex = 16, .Device = "/dev/sda9"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/sda6"},
         {.Slot = 10, .ItemIndex = 6, .Device = "/dev/bootlogo_en"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/bootlogo_non"},
         {.Slot = 13, .ItemIndex = 15, .Device = "/dev/sda5"},
     })},
    // key 11
    {.Medium = MEDIUM_EMMC,
     .ComponentMask = 0xFF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mmcblk0p1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mmcblk0p3"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mmcblk0p6"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mmcblk0p7"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mmcblk0p8"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mmcblk0p9"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mmcblk0p12"},
         {.Slot = 10, .ItemIndex = 6, .Device = "/dev/mmcblk0p4"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mmcblk0p5"},
     })},
    // key 12
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0xDF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
         {.Slot = 10, .ItemIndex = 6, .Device = "/dev/mtd2"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mtd2"},
     })},
    // key 13
    {.Medium = MEDIUM_NOR,
     .ComponentMask = 0xDF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd1"},
         {.Slot = 2, .ItemIndex = 1, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd5"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
         {.Slot = 10, .ItemIndex = 6, .Device = "/dev/mtd2"},
         {.Slot = 11, .ItemIndex = 7, .Device = "/dev/mtd2"},
     })},
    // key 14
    {.Medium = MEDIUM_NAND,
     .ComponentMask = 0xC0DF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mtd2"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mtd8"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mtd9"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mtd13"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mtd7"},
         {.Slot = 16, .ItemIndex = 15, .Device = "/dev/mtd0"},
         {.Slot = 17, .ItemIndex = 16, .Device = "/dev/mtd1"},
     })},
    // key 15
    {.Medium = MEDIUM_EMMC,
     .ComponentMask = 0x40FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mmcblk0p1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mmcblk0p3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mmcblk0p4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mmcblk0p5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mmcblk0p6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mmcblk0p8"},
         {.Slot = 16, .ItemIndex = 15, .Device = "/dev/mmcblk0p15"},
     })},
    // key 16
    {.Medium = MEDIUM_EMMC,
     .ComponentMask = 0x100FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mmcblk0p1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mmcblk0p3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mmcblk0p4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mmcblk0p5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mmcblk0p6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mmcblk0p8"},
         {.Slot = 18, .ItemIndex = 17, .Device = "/dev/mmcblk0p15"},
     })},
    // key 17
    {.Medium = MEDIUM_EMMC,
     .ComponentMask = 0x40FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mmcblk0p1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mmcblk0p3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mmcblk0p4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mmcblk0p5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mmcblk0p6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mmcblk0p8"},
         {.Slot = 16, .ItemIndex = 15, .Device = "/dev/mmcblk0p14"},
     })},
    // key 18
    {.Medium = MEDIUM_EMMC,
     .ComponentMask = 0x40FF,
     .Slots = MakeSlots({
         {.Slot = 1, .ItemIndex = 0, .Device = "/dev/mmcblk0p1"},
         {.Slot = 3, .ItemIndex = 2, .Device = "/dev/mmcblk0p3"},
         {.Slot = 4, .ItemIndex = 3, .Device = "/dev/mmcblk0p4"},
         {.Slot = 6, .ItemIndex = 4, .Device = "/dev/mmcblk0p5"},
         {.Slot = 8, .ItemIndex = 5, .Device = "/dev/mmcblk0p6"},
         {.Slot = 9, .ItemIndex = 9, .Device = "/dev/mmcblk0p8"},
         {.Slot = 16, .ItemIndex = 15, .Device = "/dev/mmcblk0p15"},
     })},
};

constexpr BoardProfile MakeProfile(int key) {
    BoardProfile p{};
    p.Key = key;
    p.Medium = kProfiles[key].Medium;
    p.ComponentMask = kProfiles[key].ComponentMask;
    for (int i = 0; i < kSlotCount; ++i) {
        p.Slots[i] = kProfiles[key].Slots.s[i];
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

// Process-wide: chosen once at program start, read-only afterwards.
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

int SelectBoardProfileByKey(int32_t key) {
    const BoardProfile* chosen = nullptr;
    for (const BoardProfile& p : kProfileTable) {
        if (p.Key == key) {
            chosen = &p;
            break;
        }
    }
    if (chosen == nullptr) {
        return kFailed;
    }
    const ChipLayoutRow* row = FindChipLayout(kDeviceChipLayoutKey);
    if (row == nullptr || row->Layout == nullptr) {
        return kFailed;
    }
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
