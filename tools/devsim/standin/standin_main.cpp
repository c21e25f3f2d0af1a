// One program for all device tools the updater runs (nandwrite, mmcwrite,
// loadtools, ...): the name it is started under picks the tool. Every call is
// recorded with its exact arguments before anything else happens.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

    std::unique_ptr<standin::Backend> backend = standin::MakeFileBackend();
    std::string error;
    int rc = 0;
    const standin::Request& req = *parsed.request;
    if (const auto* w = std::get_if<standin::RegionWrite>(&req)) {
        rc = backend->Write(*w, error);
    } else if (const auto* u = std::get_if<standin::VolumeUpdate>(&req)) {
        rc = backend->Update(*u, error);
    } else if (const auto* l = std::get_if<standin::FileLoad>(&req)) {
        rc = backend->Load(*l, standin::StateDir() + "/loaded/" + tool, error);
    } else if (std::holds_alternative<standin::Reboot>(req)) {
        // The reset control file ends the sandbox run on "r".
        devsim::UniqueFd fd(open("/proc/rmc/test", O_WRONLY | O_CLOEXEC));
        if (!fd.Valid() || write(fd.Get(), "r", 1) != 1) {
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> all(argv, argv + argc);
    std::string invoked = argc > 0 ? argv[0] : "";
    std::string tool = invoked.substr(invoked.rfind('/') + 1);
    standin::RecordCall(tool, all);
    return Run(tool, std::vector<std::string>(all.begin() + (argc > 0 ? 1 : 0), all.end()));
}
