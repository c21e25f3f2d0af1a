// One program for all device tools the updater runs (nandwrite, mmcwrite,
// loadtools, ...): the name it is started under picks the tool. Every call is
// recorded with its exact arguments before anything else happens.
//
// Started as "busybox" it is the device's busybox: it serves the applets that
// Debian's busybox lacks (flashcp, flash_eraseall) and hands every other call
// to the real busybox unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "../util.h"
#include "backend.h"
#include "commands.h"
#include "record.h"

namespace {

// Exit statuses: 1 a failed operation (or an injected failure), 2 a command
// line the tool does not accept.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Run(const std::string& tool, const std::vector<std::string>& args) {
    standin::Targets targets;
    targets.bootLoader = standin::TargetFor("nandwrite_mboot", targets.bootLoader);
    targets.emmc = standin::TargetFor("mmcwrite", targets.emmc);

    standin::ParseResult parsed = standin::ParseCommand(tool, args, targets);
    if (!parsed.request) {
        fprintf(stderr, "%s: %s\n", tool.c_str(), parsed.error.c_str());
        return kExitUsage;
    }
    int injected = standin::TakeInjectedFailure(tool);
    if (injected != 0) {
        fprintf(stderr, "%s: failing as the test asked\n", tool.c_str());
        return injected;
    }

    std::unique_ptr<standin::Backend> backend = standin::MakeDeviceBackend();
    std::string error;
    int rc = 0;
    const standin::Request& req = *parsed.request;
    if (const auto* w = std::get_if<standin::RegionWrite>(&req)) {
        rc = backend->Write(*w, error);
    } else if (const auto* u = std::get_if<standin::VolumeUpdate>(&req)) {
        rc = backend->Update(*u, error);
    } else if (const auto* e = std::get_if<standin::DeviceErase>(&req)) {
        rc = backend->Erase(*e, error);
    } else if (const auto* l = std::get_if<standin::FileLoad>(&req)) {
        rc = backend->Load(*l, standin::StateDir() + "/loaded/" + tool, error);
    } else if (std::holds_alternative<standin::Reboot>(req)) {
        // The reset control file ends the sandbox run on "r".
        devsim::UniqueFd fd(open("/proc/rmc/test", O_WRONLY | O_CLOEXEC));
        if (!fd.ok() || write(fd.get(), "r", 1) != 1) {
            error = "cannot write the reset control file";
            rc = -1;
        }
    }
    if (rc != 0) {
        fprintf(stderr, "%s: %s\n", tool.c_str(), error.c_str());
        return kExitFailed;
    }
    return 0;
}

bool IsBusyboxApplet(const char* name) {
    const std::vector<std::string>& applets = standin::BusyboxApplets();
    return std::find(applets.begin(), applets.end(), name) != applets.end();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> all(argv, argv + argc);
    std::string invoked = argc > 0 ? argv[0] : "";
    std::string tool = invoked.substr(invoked.rfind('/') + 1);
    size_t first = argc > 0 ? 1 : 0;
    if (tool == "busybox") {
        if (argc < 2 || !IsBusyboxApplet(argv[1])) {
            // Not ours: the real busybox sees the same words, argv[0] included.
            std::string real = standin::StateDir() + "/busybox";
            execv(real.c_str(), argv);
            fprintf(stderr, "busybox: cannot run %s: %s\n", real.c_str(), strerror(errno));
            return 127;
        }
        tool = argv[1];
        first = 2;
    }
    standin::RecordCall(tool, all);
    return Run(tool, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                              all.end()));
}
