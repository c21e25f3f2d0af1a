// The devsim command line.
#pragma once

#include <string>
#include <vector>

namespace devsim {

struct BindSpec {
    std::string source;  // host path
    std::string target;  // path inside the device root
    bool writable = false;
};

struct PortWait {
    bool udp = false;
    unsigned port = 0;
};

struct Options {
    std::string dir;          // --dir S
    std::string scratchBase;  // --scratch BASE: S is a new directory under BASE
    std::vector<BindSpec> binds;
    std::vector<std::string> tmpfs;
    bool net = false;
    std::vector<std::string> hostCommands;
    std::vector<PortWait> waits;
    unsigned timeoutSec = 0;  // 0: no limit
    std::vector<std::string> env;  // NAME=VALUE for COMMAND
    std::string cwd = "/";
    bool keepCwd = false;
    bool setupOnly = false;
    // Bind the flash device nodes of the host's /dev (MTD, UBI, eMMC) at
    // the same paths, writable: the VM tier's real devices at the device's
    // fixed names.
    bool flashNodes = false;
    // Run armhf programs through a private binfmt_misc registration of the
    // emulator (set by --arm-binfmt, or when COMMAND is an armhf program).
    bool armBinfmt = false;
    std::vector<std::string> command;
};

// Parses argv (without the program name). Returns 0, or -1 with a message
// in error.
[[nodiscard]] int ParseOptions(const std::vector<std::string>& args, Options& out,
                               std::string& error);

// The usage text.
const char* UsageText();

}  // namespace devsim
