#include "oem/custom.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_file.h"
#include "oem/zip_entries.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

constexpr char kUnpackDir[] = "/tmp";
constexpr char kLogoFile[] = "bootlogo_non.gz";
constexpr char kResFile[] = "res.zip";
constexpr char kResPacked[] = "res_compress.tar.gz";
constexpr size_t kManuLineSize = 512;

// The keys of a device's own identity, each with the pipeline that prints
// this device's line for it.
struct IdentityKey {
    const char* Key;
    const char* Pipeline;
};
constexpr IdentityKey kIdentityKeys[] = {
    {.Key = "DEVICE_SERIAL_NUMBER", .Pipeline = "cat /proc/env | grep DEVICE_SERIAL_NUMBER"},
    {.Key = "MAC_ADDRESS", .Pipeline = "cat /proc/env | grep MAC_ADDRESS"},
    {.Key = "BOARD_SERIAL_NUMBER", .Pipeline = "cat /proc/env | grep BOARD_SERIAL_NUMBER"},
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string InOem(const char* name) { return std::string(kOemDir) + "/" + name; }

// A package checked only by its CRC, or forced, may carry any archive:
// entries with an absolute path or ".." would be unpacked anywhere on the
// device. Returns 0 when every entry stays below the unpack directory.
[[nodiscard]] int CheckArchiveEntries(const char* archive) {
    std::vector<ZipEntry> entries;
    switch (ListZipEntries(archive, &entries)) {
        case ZipListing::NotZip:
            // Nothing of it can be unpacked; unzip reports why.
            return 0;
        case ZipListing::Malformed:
            UPDATE_LogOnly("custom archive %s: entries cannot be listed, not unpacked\n", archive);
            return -1;
        case ZipListing::Listed:
            break;
    }
    for (const ZipEntry& e : entries) {
        if (!ZipEntryStaysInside(e)) {
            UPDATE_LogOnly("custom archive %s: entry \"%s\" would leave %s, not unpacked\n",
                            archive, EscapeControls(e.Name).c_str(), kUnpackDir);
            return -1;
        }
    }
    return 0;
}

// The line that replaces an identity line, or false to keep it.
bool DeviceIdentityLine(const char* line, char (&own)[kManuLineSize]) {
    const char* colon = strchr(line, ':');
    if (colon == nullptr) {
        return false;
    }
    const size_t keyLen = static_cast<size_t>(colon - line);
    for (const IdentityKey& id : kIdentityKeys) {
        const size_t idLen = strlen(id.Key);
        if (keyLen >= idLen && strncmp(line, id.Key, idLen) == 0) {
            return CurrentSystem().ReadPipeLine(id.Pipeline, own, sizeof own);
        }
    }
    return false;
}

// Adapts and loads the manufacturing information; failures are logged.
void LoadManuInfo() {
    UPDATE_LogOnly("UPDATE_LoadManuInfo file : %s.\n", kManuInfoFile);
    if (!Exists(kManuInfoFile)) {
        return;
    }
    if (UPDATE_AdaptManuInfo() != 0) {
        UPDATE_LogOnly("UPDATE_AdaptManuInfo file failed: %s.\n", kManuInfoFile);
    } else {
        CommandBuf cmd;
        if (FormatCommand(cmd, sizeof cmd, "loadtools %s ManuInfo",
                          ShellQuote(kManuInfoAdapted).c_str()) == 0) {
            UPDATE_LogOnly("%s\n", cmd);
            if (CurrentSystem().RunShell(cmd) == 0) {
                return;
            }
        }
    }
    UPDATE_LogOnly("UPDATE_LoadManuInfo failed.\n");
}

// Hands a file of /tmp to flash_tool; a failure is logged with what.
void FlashToolWrite(const char* file, const char* what) {
    CommandBuf cmd;
    const std::string path = std::string(kUnpackDir) + "/" + file;
    if (FormatCommand(cmd, sizeof cmd, "flash_tool w %s", ShellQuote(path).c_str()) == 0) {
        UPDATE_LogOnly("%s\n", cmd);
        if (CurrentSystem().RunShell(cmd) == 0) {
            return;
        }
    }
    UPDATE_LogOnly("UPDATE_LoadLogoFile %s failed.\n", what);
}

// The boot logo, moved to /tmp and written.
void LoadLogoFile() {
    if (!Exists(InOem(kLogoFile))) {
        return;
    }
    CommandBuf cmd;
    if (FormatCommand(cmd, sizeof cmd, "mv %s %s/", ShellQuote(InOem(kLogoFile)).c_str(),
                      ShellQuote(kUnpackDir).c_str()) == 0) {
        (void)CurrentSystem().RunShell(cmd);
    }
    FlashToolWrite(kLogoFile, kLogoFile);
}

// The resources, packed into a tar archive in /tmp and written.
void LoadResources() {
    if (!Exists(InOem(kResFile))) {
        return;
    }
    CommandBuf cmd;
    const std::string packed = std::string(kUnpackDir) + "/" + kResPacked;
    // The shell changes into the directory so that the archive holds the
    // bare file name.
    if (FormatCommand(cmd, sizeof cmd, "cd %s;tar zcvf %s %s;cd -", ShellQuote(kOemDir).c_str(),
                      ShellQuote(packed).c_str(), ShellQuote(kResFile).c_str()) == 0) {
        (void)CurrentSystem().RunShell(cmd);
    }
    FlashToolWrite(kResPacked, kResFile);
}

}  // namespace

int UPDATE_AdaptManuInfo() {
    UniqueFile in(fopen(CurrentSystem().Path(kManuInfoFile).c_str(), "re"));
    if (!in) {
        UPDATE_LogPrint("Read MaunInfoFile: %s failed\n", kManuInfoFile);
        return -1;
    }
    CommandBuf cmd;
    // Through the shell like every command of this step; the path is quoted.
    const std::string adapted = CurrentSystem().Path(kManuInfoAdapted);
    if (FormatCommand(cmd, sizeof cmd, "rm -rf %s", ShellQuote(adapted).c_str()) != 0) {
        return -1;
    }
    (void)CurrentSystem().RunShell(cmd);
    UniqueFile out(fopen(adapted.c_str(), "w+e"));
    if (!out) {
        UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
        return -1;
    }
    char line[kManuLineSize];
    while (fgets(line, sizeof line, in.get()) != nullptr) {
        char own[kManuLineSize];
        const char* text = DeviceIdentityLine(line, own) ? own : line;
        if (fputs(text, out.get()) == EOF) {
            UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
            return -1;
        }
    }
    if (out.Close() != 0) {
        UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
        return -1;
    }
    return 0;
}

int UPDATE_LoadCustom(const char* archive) {
    CommandBuf cmd;
    // Through the shell: the directory is made before unzip runs.
    if (FormatCommand(cmd, sizeof cmd, "mkdir -p %s;unzip %s -d %s", ShellQuote(kOemDir).c_str(),
                      ShellQuote(archive).c_str(), ShellQuote(kUnpackDir).c_str()) != 0) {
        UPDATE_LogOnly("tar file %s failed.\n", archive);
        return -1;
    }
    UPDATE_LogOnly("%s .\n", cmd);
    int ret = CheckArchiveEntries(archive);
    if (ret == 0) {
        ret = CurrentSystem().RunShell(cmd);
    }
    if (ret != 0) {
        UPDATE_LogOnly("tar file %s failed.\n", archive);
        return ret;
    }
    LoadManuInfo();
    if (UPDATE_LoadCfgInfo(kOemCfgInfoFile) != 0) {
        UPDATE_LogOnly("UPDATE_LoadCfgInfo failed.\n");
    }
    LoadLogoFile();
    LoadResources();
    return 0;
}

int UPDATE_LoadCfgInfo(const char* path) {
    CommandBuf cmd;
    if (FormatCommand(cmd, sizeof cmd, "loadtools %s CfgInfo", ShellQuote(path).c_str()) != 0) {
        return access(path, F_OK) == 0 ? -1 : 0;
    }
    if (access(path, F_OK) != 0) {
        return 0;
    }
    UPDATE_LogOnly("%s\n", cmd);
    return CurrentSystem().RunShell(cmd);
}
