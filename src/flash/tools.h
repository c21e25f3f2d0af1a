// The flash copy tool (flashcp) and the flash erase tool (flash_eraseall),
// run by the updater as separate processes of its own copy. Both work on the
// MTD character-device interface, print progress on standard output and
// errors, prefixed "update: ", on standard error.
#pragma once

#include <cstdint>
#include <string>

// Tool entries: argv[0] is the tool's name. Return 0 on success, 1 on any
// failure (the dispatcher turns it into the exit status).
[[nodiscard]] int FlashcpMain(int argc, char** argv);
[[nodiscard]] int FlashEraseallMain(int argc, char** argv);

// The device requests the tools make. The kernel answers them in a real run;
// tests answer them for a simulated chip kept in a regular file.
class MtdDeviceCalls {
public:
    virtual ~MtdDeviceCalls() = default;
    // Returns the ioctl result; errno set on failure.
    virtual int Ioctl(int fd, unsigned long request, void* arg);
    // True when fd is a character device.
    virtual bool IsCharDevice(int fd);
};
// The calls that go to the kernel.
MtdDeviceCalls& KernelMtdCalls();

// The tools over the given device calls; same results as the entries.
[[nodiscard]] int RunFlashcp(int argc, char** argv, MtdDeviceCalls& calls);
[[nodiscard]] int RunFlashEraseall(int argc, char** argv, MtdDeviceCalls& calls);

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
