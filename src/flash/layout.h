// Built-in board profiles and chip layouts, and the small probes of the
// running system that the writers consult.
#pragma once

#include <cstdint>

#include "common/components.h"
#include "common/system.h"

enum FlashMedium : int32_t {
    MEDIUM_NOR = 1,
    MEDIUM_NAND = 2,
    MEDIUM_EMMC = 3,
};

// Partition roles (slot numbers) that the program consults.
inline constexpr int kSlotUboot = 1;
inline constexpr int kSlotConfig = 3;
inline constexpr int kSlotKernel = 4;
inline constexpr int kSlotProgram = 6;
inline constexpr int kSlotActivex = 8;
inline constexpr int kSlotSlaveUboot = 12;
inline constexpr int kSlotSlaveKernel = 13;
inline constexpr int kSlotSlaveProgram = 14;
inline constexpr int kSlotTvconfig = 15;
inline constexpr int kSlotMdc = 18;
inline constexpr int kSlotCount = 19;

// Chip layout entries per role.
inline constexpr int kChipWhole = 0;
inline constexpr int kChipUboot = 1;
inline constexpr int kChipConfig = 3;
inline constexpr int kChipKernel = 4;
inline constexpr int kChipProgram = 5;
inline constexpr int kChipActivex = 6;
inline constexpr int kChipSlaveUboot = 9;
inline constexpr int kChipSlaveKernel = 10;
inline constexpr int kChipSlaveProgram = 11;
inline constexpr int kChipTvconfig = 16;
inline constexpr int kChipEntries = 30;

struct PartitionSlot {
    int32_t ItemIndex = 0;
    const char* Device = nullptr;
};

struct ChipPartition {
    char Name[16];
    uint64_t Offset;
    uint64_t Size;
    uint32_t EraseSize;
    uint32_t Flags;
};

struct ChipLayout {
    ChipPartition Entries[kChipEntries];
};

struct BoardProfile {
    int32_t Key;
    FlashMedium Medium;
    uint32_t ComponentMask;
    PartitionSlot Slots[kSlotCount];
    const ChipLayout* Layout;
};

struct ChipLayoutRow {
    int32_t Key;
    const ChipLayout* Layout;
};

inline constexpr int kBoardProfileCount = 19;
inline constexpr int kChipDirectoryRows = 29;

// The built-in tables, read-only.
const BoardProfile* BoardProfileTable();
const ChipLayoutRow* ChipLayoutDirectory();

// The board this program is built for, and its flash chip.
inline constexpr int32_t kDeviceProfileKey = 9;
inline constexpr int32_t kDeviceChipLayoutKey = 23;

// Chooses profile kDeviceProfileKey joined with chip layout
// kDeviceChipLayoutKey as the active profile. Returns 0, or -1 when either
// is missing.
[[nodiscard]] int SelectBoardProfile();
// The same for the board profile of another key, on the same chip.
[[nodiscard]] int SelectBoardProfileByKey(int32_t key);
// The profile chosen at start; valid after SelectBoardProfile succeeded.
const BoardProfile& ActiveProfile();

// Returns the directory row with that key, or nullptr.
const ChipLayoutRow* FindChipLayout(int32_t key);

// True when the slot has a device and it equals path; an unused slot never
// equals anything.
bool SlotDeviceIs(const PartitionSlot& slot, const char* path);

// The probes of the running system (ReadBoardType, ProbeCmdline,
// IsUbiRuntimeMounted, QueryMiscPart) are asked of CurrentSystem().
