// What the stand-ins' requests do to the (simulated) device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../util.h"
#include "commands.h"

namespace standin {

class Backend {
public:
    virtual ~Backend() = default;
    // Each returns 0, or -1 with a one-line reason in error.
    [[nodiscard]] virtual int Write(const RegionWrite& w, std::string& error) = 0;
    [[nodiscard]] virtual int Update(const VolumeUpdate& u, std::string& error) = 0;
    [[nodiscard]] virtual int Erase(const DeviceErase& e, std::string& error) = 0;
    // Keeps a copy of the loaded file in keepDir/kind.
    [[nodiscard]] virtual int Load(const FileLoad& l, const std::string& keepDir,
                                   std::string& error) = 0;
};

// Devices are regular files (or block devices) whose size is the partition
// size; nothing is written past their end. Erasing fills with 0xFF.
std::unique_ptr<Backend> MakeFileBackend();

// Real kernel devices where the request names one: MTD character devices
// (erase blocks, pages and bad blocks as the driver reports them) and UBI
// volumes (the kernel's volume update). Everything else goes to the file
// backend.
std::unique_ptr<Backend> MakeDeviceBackend();

// Opens path for reading and checks that [offset, offset + length) lies in
// it. An invalid descriptor with a reason in error otherwise.
devsim::UniqueFd OpenSourceRegion(const std::string& path, uint64_t offset, uint64_t length,
                                  std::string& error);

}  // namespace standin
