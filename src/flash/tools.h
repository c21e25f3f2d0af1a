// The flash copy tool (flashcp) and the flash erase tool (flash_eraseall),
// run by the updater as separate processes of its own copy. Both work on the
// MTD character-device interface, print progress on standard output and
// errors, prefixed "update: ", on standard error.
#pragma once

#include <cstdint>
#include <string>

// Tool entries: argv[0] is the tool's name. Return 0 on success, 1 on any
// failure (the dispatcher turns it into the exit status). The device
// requests go through CurrentSystem().
[[nodiscard]] int FlashcpMain(int argc, char** argv);
[[nodiscard]] int FlashEraseallMain(int argc, char** argv);

inline constexpr char kFlashcpOptString[] = ":hg:l:o:";
inline constexpr size_t kFlashcpChunk = 8192;

struct FlashcpOptions {
    uint32_t FileOffset = 0;   // -g
    uint32_t Length = 0;       // -l; 0 means the whole source file
    uint32_t FlashOffset = 0;  // -o
    const char* Source = nullptr;
    const char* Device = nullptr;
};

// Parses the flashcp command line (getopt state is reset first). Returns 0,
// or -1 when the usage must be shown: -h, an unknown option, an option
// without its number, a number that is not one (or does not fit 32 bits), or
// a missing source or device.
[[nodiscard]] int ParseFlashcpArgs(int argc, char** argv, FlashcpOptions* out);

// "\r<label>: <done>/<total> (<pct>%) ", the percentage rounded down.
std::string FormatCopyProgress(const char* label, unsigned long done, unsigned long total);
// "\rErasing <KiB> Kibyte @ <offset hex> - <pct>% complete."
std::string FormatEraseProgress(uint32_t eraseSize, uint32_t offset, uint32_t deviceSize);
