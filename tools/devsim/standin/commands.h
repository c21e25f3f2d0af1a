// Command lines of the device tools the updater runs, turned into requests.
// Only the command-line contract lives here; what a request does to flash is
// the business of a Backend (backend.h), so that another medium can serve the
// same command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace standin {

// Copy length bytes of source from sourceOffset to device at deviceOffset.
struct RegionWrite {
    std::string source;
    uint64_t sourceOffset = 0;
    uint64_t length = 0;
    std::string device;
    uint64_t deviceOffset = 0;
    // Largest length the caller allows (mmcwrite's partition size); 0: none.
    uint64_t limit = 0;
    // The tool erases the blocks it covers first and reads the data back
    // (flashcp). Without it the device must already be erased (nandwrite).
    bool eraseFirst = false;
};

// Erase a whole device; a NAND device's bad blocks are left alone.
struct DeviceErase {
    std::string device;
};

// Replace the contents of a UBI volume.
struct VolumeUpdate {
    std::string volume;
    std::string source;
    uint64_t skip = 0;
    // Bytes taken from source; unset: up to its end.
    std::optional<uint64_t> size;
    // Wipe the volume instead (no source).
    bool truncate = false;
};

// Hand a file to a device service (loadtools, flash_tool): the service keeps
// the file's contents under the kind name.
struct FileLoad {
    std::string file;
    std::string kind;
};

// A request that only asks a service to do something (mt, pg_ctl).
struct NoOp {};

// Reset the device through its reset control file.
struct Reboot {};

using Request = std::variant<RegionWrite, VolumeUpdate, DeviceErase, FileLoad, NoOp, Reboot>;

// Where the device tools without a device argument write.
struct Targets {
    std::string bootLoader = "/dev/mtd1";  // nandwrite_mboot
    std::string emmc = "/dev/mmcblk0";     // mmcwrite (whole chip, at the flash offset)
};

struct ParseResult {
    std::optional<Request> request;
    std::string error;  // set when request is empty
};

// Tool names this program answers to.
const std::vector<std::string>& ToolNames();

// Applets that the device's busybox has and Debian's lacks: "/bin/busybox
// flashcp ..." reaches this program, every other applet the real busybox.
const std::vector<std::string>& BusyboxApplets();

// Turns the arguments of tool (without argv[0]) into a request.
ParseResult ParseCommand(const std::string& tool, const std::vector<std::string>& args,
                         const Targets& targets);

}  // namespace standin
