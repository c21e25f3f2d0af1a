#include "oem/custom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"
#include "oem/regular_file.h"
#include "oem/zip_entries.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

namespace fs = std::filesystem;

constexpr char kUnpackDir[] = "/tmp";
constexpr char kLogoFile[] = "bootlogo_non.gz";
constexpr char kResFile[] = "res.zip";
constexpr char kResPacked[] = "res_compress.tar.gz";
constexpr size_t kManuLineSize = 512;
constexpr char kWorkArchive[] = "custom.zip";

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

// The archive is unpacked into a directory of its own, away from the
// package and the tools that lie in /tmp, and only its oem directory is
// moved into place afterwards.
constexpr char kWorkDir[] = "/tmp/oem.unpack";
constexpr char kTopDir[] = "oem";
// Room left in /tmp for what the run still writes there (logs, status
// files, the adapted manufacturing information).
constexpr uint64_t kUnpackReserve = 4 * 1024 * 1024;

// What the archive may unpack to: half of what /tmp (RAM on the device)
// has free beyond the reserve, since the resources are packed into /tmp
// once more.
uint64_t SpareUnpackBytes() {
    struct statvfs st {};
    if (statvfs(CurrentSystem().Path(kUnpackDir).c_str(), &st) != 0) {
        return 0;
    }
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return free > kUnpackReserve ? (free - kUnpackReserve) / 2 : 0;
}

// The name's parts between slashes, without empty and "." parts: the path
// an unpacker makes of it.
std::vector<std::string_view> NameParts(std::string_view name) {
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// Why the entry is refused, or nullptr. seen holds the paths of the
// entries before it.
const char* RefuseEntry(const ZipEntry& e, std::set<std::string>* seen) {
    if (!ZipEntryStaysInside(e)) {
        return "would leave /tmp";
    }
    const std::vector<std::string_view> parts = NameParts(e.Name);
    const bool dir = e.Name.back() == '/';
    if (parts.empty() || parts[0] != kTopDir || (parts.size() == 1 && !dir)) {
        return "is not below oem/";
    }
    const uint32_t type = e.Mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        return "is no file or directory";
    }
    std::string path;
    for (std::string_view part : parts) {
        path += "/";
        path += part;
    }
    // A second entry of the same path would have the unpacker ask whether
    // to replace the first.
    if (!seen->insert(path).second) {
        return "comes twice";
    }
    return nullptr;
}

// The archive may be any bytes a package carried (one checked only by its
// CRC, or forced): it is read once, checked as every unpacker would read
// it, and the very bytes checked are what is unpacked. Returns 0 when each
// entry lies below oem/ and all of them fit into what /tmp can spare.
[[nodiscard]] int CheckArchive(const char* archive, std::string* bytes) {
    std::vector<ZipEntry> entries;
    const uint64_t spare = SpareUnpackBytes();
    switch (ListZipEntries(archive, spare, &entries, bytes)) {
        case ZipListing::NotZip:
            // Nothing of it can be unpacked; unzip reports why.
            return 0;
        case ZipListing::Unreadable:
            UPDATE_LogOnly("custom archive %s: no regular file or unreadable, not unpacked\n",
                           archive);
            return kFailed;
        case ZipListing::Malformed:
            UPDATE_LogOnly("custom archive %s: entries cannot be listed, not unpacked\n", archive);
            return kFailed;
        case ZipListing::TooLarge:
            UPDATE_LogOnly("custom archive %s: unpacks to more than the %llu bytes %s can spare, "
                           "not unpacked\n",
                           archive, static_cast<unsigned long long>(spare), kUnpackDir);
            return kFailed;
        case ZipListing::Listed:
            break;
    }
    std::set<std::string> seen;
    for (const ZipEntry& e : entries) {
        if (const char* why = RefuseEntry(e, &seen); why != nullptr) {
            UPDATE_LogOnly("custom archive %s: entry \"%s\" %s, not unpacked\n", archive,
                           EscapeControls(e.Name).c_str(), why);
            return kFailed;
        }
    }
    return 0;
}

// A fresh directory for one unpacking, removed with what is left in it.
class WorkDir {
public:
    WorkDir() : path_(CurrentSystem().Path(kWorkDir)) {}
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    // Made anew for this process alone: whatever lay at the path is gone.
    [[nodiscard]] bool Make() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        return mkdir(path_.c_str(), 0700) == 0;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes bytes to a file that did not exist. Returns 0 or -1.
int WriteNewFile(const std::string& path, const std::string& bytes) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.ok() && WriteFull(fd.get(), bytes.data(), bytes.size()) == 0 ? kOk : kFailed;
}

// Clears the set-user-id and set-group-id bits an archive may have given
// to dir and what it unpacked below it.
void DropSetIdBits(const std::string& dir) {
    const auto drop = [](const fs::path& p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
            (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
            (void)chmod(p.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        }
    };
    drop(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        drop(it->path());
    }
}

// Checks the archive, unpacks the checked bytes in the work directory with
// no one to answer a question, and moves its oem directory to /tmp/oem.
// Returns 0, the runner's result, or -1.
[[nodiscard]] int Unpack(const char* archive, WorkDir& work, const char* cmd) {
    std::string bytes;
    if (int ret = CheckArchive(archive, &bytes); ret != 0) {
        return ret;
    }
    if (!work.Make() || WriteNewFile(work.path() + "/" + kWorkArchive, bytes) != 0) {
        UPDATE_LogOnly("custom archive %s: cannot make %s, not unpacked\n", archive, kWorkDir);
        return kFailed;
    }
    if (int ret = CurrentSystem().RunShell(cmd); ret != 0) {
        return ret;
    }
    const std::string unpacked = work.path() + "/" + kTopDir;
    struct stat st {};
    if (lstat(unpacked.c_str(), &st) != 0) {
        // An archive without entries.
        return 0;
    }
    DropSetIdBits(unpacked);
    const std::string target = CurrentSystem().Path(kOemDir);
    std::error_code ec;
    fs::remove_all(target, ec);
    if (rename(unpacked.c_str(), target.c_str()) != 0) {
        UPDATE_LogOnly("custom archive %s: cannot move it to %s: %s\n", archive, kOemDir,
                       strerror(errno));
        return kFailed;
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
    UniqueFile in(OpenRegularForRead(CurrentSystem().Path(kManuInfoFile)));
    if (!in) {
        UPDATE_LogPrint("Read MaunInfoFile: %s failed\n", kManuInfoFile);
        return kFailed;
    }
    CommandBuf cmd;
    // Through the shell like every command of this step; the path is quoted.
    const std::string adapted = CurrentSystem().Path(kManuInfoAdapted);
    if (FormatCommand(cmd, sizeof cmd, "rm -rf %s", ShellQuote(adapted).c_str()) != 0) {
        return kFailed;
    }
    (void)CurrentSystem().RunShell(cmd);
    UniqueFile out(CreateFreshFile(adapted, "w+e"));
    if (!out) {
        UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
        return kFailed;
    }
    char line[kManuLineSize];
    while (fgets(line, sizeof line, in.get()) != nullptr) {
        char own[kManuLineSize];
        const char* text = DeviceIdentityLine(line, own) ? own : line;
        if (fputs(text, out.get()) == EOF) {
            UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
            return kFailed;
        }
    }
    // The end of the lines may be a read error: the file was not read whole.
    if (ferror(in.get()) != 0) {
        UPDATE_LogPrint("Read MaunInfoFile: %s failed\n", kManuInfoFile);
        return kFailed;
    }
    if (out.Close() != 0) {
        UPDATE_LogPrint("Write MaunInfoFile: %s failed\n", kManuInfoAdapted);
        return kFailed;
    }
    return 0;
}

int UPDATE_LoadCustom(const char* archive) {
    WorkDir work;
    CommandBuf cmd;
    // Through the shell for the redirection: standard input is closed to
    // unzip, which has nothing to ask in a fresh directory.
    if (FormatCommand(cmd, sizeof cmd, "unzip -o %s -d %s </dev/null",
                      ShellQuote(work.path() + "/" + kWorkArchive).c_str(),
                      ShellQuote(work.path()).c_str()) != 0) {
        UPDATE_LogOnly("tar file %s failed.\n", archive);
        return kFailed;
    }
    UPDATE_LogOnly("%s .\n", cmd);
    if (int ret = Unpack(archive, work, cmd); ret != 0) {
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
