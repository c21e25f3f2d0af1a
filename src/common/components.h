// The component bits of an update mask: the command line's UpdateType, the
// board profiles' supported components, the component sequence and the
// installation all speak in these values.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCompUImage = 0x001;
inline constexpr uint32_t kCompProgram = 0x002;
inline constexpr uint32_t kCompUboot = 0x004;
inline constexpr uint32_t kCompConfig = 0x008;
inline constexpr uint32_t kCompBootlogo = 0x010;
inline constexpr uint32_t kCompActivex = 0x020;
inline constexpr uint32_t kCompFirstStage = 0x040;
inline constexpr uint32_t kCompOem = 0x080;
inline constexpr uint32_t kCompSlaveUboot = 0x100;
inline constexpr uint32_t kCompSlaveKernel = 0x200;
inline constexpr uint32_t kCompSlaveProgram = 0x400;
inline constexpr uint32_t kCompTvconfig = 0x800;
inline constexpr uint32_t kCompAll = 0x0A3;

// Whether the usage text lists a component always or only on a board that
// supports it.
enum class UsageShown { Never, Always, IfSupported };

// Everything the program says about one component, in one row: the words
// that request it, the step and report names of the sequence, the word that
// requests it of a relaunched updater, and its line of the usage text.
struct ComponentRow {
    uint32_t Bits;
    // Command words, unused entries null.
    const char* Words[3];
    const char* StepName;
    // Name in the end-of-run report; null: not reported by name.
    const char* ReportName;
    // Word of a relaunch command line; null: never relaunched alone.
    const char* RelaunchWord;
    UsageShown Usage;
    // Place among the usage text's component lines (1 first, up to
    // kUsageComponentLines; 0 with UsageShown::Never).
    int UsageOrder;
    const char* UsageLine;
};

inline constexpr int kUsageComponentLines = 9;

// The "all" row first, then one row per bit, in bit order.
inline constexpr ComponentRow kComponents[] = {
    {.Bits = kCompAll, .Words = {"all"}, .StepName = "All.bin", .ReportName = nullptr,
     .RelaunchWord = "all ", .Usage = UsageShown::Always, .UsageOrder = 1,
     .UsageLine = "        all             update uImage, program and webctrl of device\n"},
    {.Bits = kCompUImage, .Words = {"uImage"}, .StepName = "uImage.bin", .ReportName = "uImage",
     .RelaunchWord = "uImage ", .Usage = UsageShown::Always, .UsageOrder = 2,
     .UsageLine = "        uImage          update uImage  of device\n"},
    {.Bits = kCompProgram, .Words = {"program", "program.img"}, .StepName = "Program.bin",
     .ReportName = "program", .RelaunchWord = "program ", .Usage = UsageShown::Always,
     .UsageOrder = 3, .UsageLine = "        program         update program of device\n"},
    {.Bits = kCompUboot, .Words = {"u-boot", "u-boot.bin", "uboot"}, .StepName = "Uboot.bin",
     .ReportName = "uboot", .RelaunchWord = "uboot ", .Usage = UsageShown::Always,
     .UsageOrder = 5, .UsageLine = "        u-boot          update u-boot  of device\n"},
    {.Bits = kCompConfig, .Words = {"config", "config.img"}, .StepName = "Config.bin",
     .ReportName = "config", .RelaunchWord = "config ", .Usage = UsageShown::Always,
     .UsageOrder = 4, .UsageLine = "        config          update config of device\n"},
    {.Bits = kCompBootlogo, .Words = {}, .StepName = "Bootlog.bin", .ReportName = "bootlogo",
     .RelaunchWord = nullptr, .Usage = UsageShown::Never, .UsageOrder = 0, .UsageLine = nullptr},
    {.Bits = kCompActivex, .Words = {"activex", "activex.img"}, .StepName = "Activex.bin",
     .ReportName = "activex", .RelaunchWord = "activex ", .Usage = UsageShown::Always,
     .UsageOrder = 6, .UsageLine = "        activex         update activex and logo of device\n"},
    // The updater itself: set by the parser, never a step of its own.
    {.Bits = kCompFirstStage, .Words = {}, .StepName = "Update.bin", .ReportName = nullptr,
     .RelaunchWord = nullptr, .Usage = UsageShown::Never, .UsageOrder = 0, .UsageLine = nullptr},
    {.Bits = kCompOem, .Words = {}, .StepName = "Oem.bin", .ReportName = "oem",
     .RelaunchWord = nullptr, .Usage = UsageShown::Never, .UsageOrder = 0, .UsageLine = nullptr},
    {.Bits = kCompSlaveUboot, .Words = {"slaveuboot"}, .StepName = "SlaveUboot.bin",
     .ReportName = "slave_uboot", .RelaunchWord = "slaveuboot ",
     .Usage = UsageShown::IfSupported, .UsageOrder = 7,
     .UsageLine = "        slaveuboot      update slave uboot of device\n"},
    {.Bits = kCompSlaveKernel, .Words = {"slavekernel"}, .StepName = "SlaveKernel.bin",
     .ReportName = "slave_kernel", .RelaunchWord = "slavekernel ",
     .Usage = UsageShown::IfSupported, .UsageOrder = 8,
     .UsageLine = "        slavekernel     update slave kernel of device\n"},
    {.Bits = kCompSlaveProgram, .Words = {"slaveprogram"}, .StepName = "SlaveProgram.bin",
     .ReportName = "slave_program", .RelaunchWord = "slaveprogram ",
     .Usage = UsageShown::IfSupported, .UsageOrder = 9,
     .UsageLine = "        slaveprogram    update slave program of device\n"},
    {.Bits = kCompTvconfig, .Words = {"tvconfig", "tvconfig.img"}, .StepName = "TvConfig.bin",
     .ReportName = nullptr, .RelaunchWord = nullptr, .Usage = UsageShown::Never,
     .UsageOrder = 0, .UsageLine = nullptr},
};

inline constexpr int kComponentBits = 12;

// The row of bit number bit (0..11); the rows after the first are in bit
// order.
constexpr const ComponentRow& ComponentOfBit(int bit) { return kComponents[bit + 1]; }

// The row requested by a command word, or null.
const ComponentRow* FindComponentWord(const char* word);
// The row whose bits are exactly mask, or null.
const ComponentRow* FindComponentBits(uint32_t mask);

static_assert(
    [] {
        for (int i = 0; i < kComponentBits; ++i) {
            if (ComponentOfBit(i).Bits != 1u << i) return false;
        }
        return true;
    }(),
    "component rows after the first must be in bit order");
