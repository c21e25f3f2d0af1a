// What the stand-ins' requests do to the (simulated) device.
#pragma once

#include <memory>
#include <string>

#include "commands.h"

namespace standin {

class Backend {
public:
    virtual ~Backend() = default;
    // Each returns 0, or -1 with a one-line reason in error.
    [[nodiscard]] virtual int Write(const RegionWrite& w, std::string& error) = 0;
    [[nodiscard]] virtual int Update(const VolumeUpdate& u, std::string& error) = 0;
    // Keeps a copy of the loaded file in keepDir/kind.
    [[nodiscard]] virtual int Load(const FileLoad& l, const std::string& keepDir,
                                   std::string& error) = 0;
};

// Devices are regular files (or block devices) whose size is the partition
// size; nothing is written past their end.
std::unique_ptr<Backend> MakeFileBackend();

}  // namespace standin
