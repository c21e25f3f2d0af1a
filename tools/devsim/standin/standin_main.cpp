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
#include <optional>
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

// Puts the written region of the request's source, with the byte at at
// inverted, into a file of its own and points the request at it. Returns 0,
// or -1 with a reason in error.
int CorruptWrite(const std::string& tool, standin::Request& req, uint64_t at,
                 std::string& error) {
    std::string* source = nullptr;
    uint64_t offset = 0;
    std::optional<uint64_t> length;
    if (auto* w = std::get_if<standin::RegionWrite>(&req)) {
        source = &w->source;
        offset = w->sourceOffset;
        if (w->length != 0) {
            length = w->length;
        }
    } else if (auto* u = std::get_if<standin::VolumeUpdate>(&req); u != nullptr && !u->truncate) {
        source = &u->source;
        offset = u->skip;
        length = u->size;
    } else {
        error = "nothing written to corrupt";
        return -1;
    }
    std::optional<std::string> data = devsim::ReadWholeFile(*source);
    if (!data || offset > data->size()) {
        error = "cannot read " + *source;
        return -1;
    }
    // Sizes of files in memory: the offsets fit size_t once checked against
    // the data (the length is cut by substr).
    const size_t from = static_cast<size_t>(offset);
    const size_t count =
        length && *length < data->size() - from ? static_cast<size_t>(*length) : std::string::npos;
    std::string region = data->substr(from, count);
    if (at < region.size()) {
        const size_t pos = static_cast<size_t>(at);
        region[pos] = static_cast<char>(region[pos] ^ 0xFF);
    }
    const std::string copy = standin::StateDir() + "/corrupt/" + tool + ".data";
    if (devsim::WriteWholeFile(copy, region) != 0) {
        error = "cannot write " + copy;
        return -1;
    }
    *source = copy;
    if (auto* w = std::get_if<standin::RegionWrite>(&req)) {
        w->sourceOffset = 0;
    } else if (auto* u = std::get_if<standin::VolumeUpdate>(&req)) {
        u->skip = 0;
        u->size = region.size();
    }
    return 0;
}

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

    std::string error;
    standin::Request& req = *parsed.request;
    if (std::optional<uint64_t> at = standin::TakeInjectedCorruption(tool)) {
        if (CorruptWrite(tool, req, *at, error) != 0) {
            fprintf(stderr, "%s: %s\n", tool.c_str(), error.c_str());
            return kExitFailed;
        }
    }

    std::unique_ptr<standin::Backend> backend = standin::MakeDeviceBackend();
    int rc = 0;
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
