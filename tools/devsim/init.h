// Process 1 of the sandbox's pid namespace: mounts the namespace's procfs at
// the hidden path, starts the --host commands and COMMAND, reaps every
// process, records the signals sent to it (process 1 ignores signals it has
// no handler for, so it handles them all) and ends the run.
//
// It talks to devsim over three pipes:
//   status (to devsim): "sig N" per signal received, then one final line
//       "exit N", "signal N", "reset", "timeout", "aborted" or "failed TEXT";
//   control (from devsim): 'R' reset, 'T' timeout, 'A' abort: kill everything;
//   ack (to devsim): one byte once every process has been sent SIGKILL after 'R'.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "rootfs.h"

namespace devsim {

struct InitConfig {
    SandboxPaths paths;
    const Options* options = nullptr;
    std::vector<std::string> command;     // argv, emulator prefix included
    std::vector<std::string> deviceEnv;   // COMMAND's environment
    std::vector<std::string> hostEnv;     // environment of --host commands
    std::string cwd;                      // COMMAND's directory in the root
    int statusFd = -1;
    int controlFd = -1;
    int ackFd = -1;
    // devsim's argument strings, overwritten so that process 1 reads "init"
    // in ps and pidof, as on the device.
    char* titleArea = nullptr;
    size_t titleSize = 0;
};

[[noreturn]] void RunInit(const InitConfig& config);

}  // namespace devsim
