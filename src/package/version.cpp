#include "package/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cmdline/params.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_file.h"
#include "package/file_io.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Reads one line into buf (at most size-1 characters); the rest of a longer
// line is skipped so that it is not taken for a line of its own.
bool ReadRecordLine(FILE* f, char* buf, int size) {
    if (fgets(buf, size, f) == nullptr) {
        return false;
    }
    // No line end in the buffer means an overlong line or a last line without one; the loop ends
    // at the newline or at the end of the file. c is an int so that EOF stays distinct from a byte
    // value.
    if (strchr(buf, '\n') == nullptr) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The first blank-free word after prefix, if the line starts with prefix.
bool WordAfter(const char* line, const char* prefix, VersionText* out) {
    const size_t plen = strlen(prefix);
    if (strncmp(line, prefix, plen) != 0) {
        return false;
    }
    char word[128];
    // Leading blanks are skipped and the width leaves room for the NUL in word. A prefix with
    // nothing after it returns false and leaves out unchanged.
    if (sscanf(line + plen, "%127s", word) != 1) {
        return false;
    }
    out->Assign(word);
    return true;
}

}  // namespace

int UPDATE_GetVersion(InstalledVersion* out) {
    System& sys = CurrentSystem();
    std::string path = sys.Path(kVersionFile);
    if (access(path.c_str(), F_OK) != 0) {
        path = sys.Path(kVersionFallback);
    }
    UniqueFile f(fopen(path.c_str(), "re"));
    if (!f) {
        UPDATE_LogPrint("open version file error\n");
        out->PubVersion.Assign(kUnknownVersion);
        out->NewPubVersion.Assign(kUnknownVersion);
        out->InnerVersion.Assign(kUnknownVersion);
        return kFailed;
    }
    char line[128];
    while (ReadRecordLine(f.get(), line, sizeof line)) {
        if (WordAfter(line, "PUB:", &out->PubVersion) ||
            WordAfter(line, "NEW:", &out->NewPubVersion) ||
            WordAfter(line, "INN:", &out->InnerVersion)) {
            continue;
        }
        if (strncmp(line, "BUILD:", 6) == 0) {
            char date[128];
            char time[128];
            int n = sscanf(line + 6, "%127s %127s", date, time);
            if (n >= 1) {
                out->BuildDate.Assign(date);
            }
            if (n == 2) {
                out->BuildTime.Assign(time);
            }
        }
    }
    return 0;
}

int UPDATE_GetUbootVersion(VersionText* out) {
    CommandBuf cmd;
    // The revision is what the device's cat prints of the node, as for the
    // other device files read through the shell.
    if (FormatCommand(cmd, sizeof cmd, "cat %s", ShellQuote(CurrentSystem().Path(kUbootRevFile)).c_str()) != 0) {
        out->Assign(kUnknownVersion);
        return kFailed;
    }
    char line[256];
    if (!CurrentSystem().ReadPipeLine(cmd, line, sizeof line)) {
        out->Assign(kUnknownVersion);
        return kFailed;
    }
    // The last character is the line end.
    size_t len = strlen(line);
    if (len > 0) {
        line[len - 1] = '\0';
    }
    out->Assign(line);
    return 0;
}

void AppendBuildDateSuffix(VersionText* text, const char* buildDate) {
    int year = 0;
    unsigned char month = 0;
    unsigned char day = 0;
    // A partial date keeps what was read: "2023" yields ".230000". An empty text returns EOF,
    // which is also below 1.
    if (sscanf(buildDate, "%d-%hhu-%hhu", &year, &month, &day) < 1) {
        year = 0;
    }
    // The remainder of a negative year is negative, so 100 is added and reduced again: 2023 gives
    // 23 and -5 gives 95, always two digits. The longest suffix is thus nine characters, as month
    // and day may reach 255.
    const int yy = ((year % 100) + 100) % 100;
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%02d%02hhu%02hhu", yy, month, day);
    std::string joined = std::string(text->c_str()) + suffix;
    text->Assign(joined);
}

void UPDATE_ShowVersion(uint16_t showMode) {
    InstalledVersion v;
    v.PubVersion.Assign(kUnknownVersion);
    v.NewPubVersion.Assign(kUnknownVersion);
    v.InnerVersion.Assign(kUnknownVersion);
    // An unreadable record leaves "Unknown" in place.
    (void)UPDATE_GetVersion(&v);
    // This mode returns before the board and boot loader are probed, as it needs only the record.
    if (showMode == kShowInnerVersion) {
        UPDATE_Print("Inerversion: %s\n", EscapeControls(v.InnerVersion.c_str()).c_str());
        return;
    }
    if (showMode != kShowVersion) {
        return;
    }
    char board[kBoardTypeSize];
    snprintf(board, sizeof board, "%s", kUnknownVersion);
    (void)CurrentSystem().ReadBoardType(board);
    VersionText uboot;
    (void)UPDATE_GetUbootVersion(&uboot);

    // The suffix goes onto a copy, so the record's own value stays as it was read.
    VersionText newPub = v.NewPubVersion;
    AppendBuildDateSuffix(&newPub, v.BuildDate.c_str());
    // The record and the probe files are other software's text: shown with
    // their control characters escaped.
    auto shown = [](const char* text) { return EscapeControls(text); };
    UPDATE_Print("Current version: %s\n", shown(v.PubVersion.c_str()).c_str());
    UPDATE_Print("New Pub version: %s\n", shown(newPub.c_str()).c_str());
    UPDATE_Print("Inerversion: %s\n", shown(v.InnerVersion.c_str()).c_str());
    UPDATE_Print("Board type: %s\n", shown(board).c_str());
    UPDATE_Print("Uboot version: %s\n", shown(uboot.c_str()).c_str());
    UPDATE_Print("Build date: %s %s\n", shown(v.BuildDate.c_str()).c_str(),
                 shown(v.BuildTime.c_str()).c_str());
}

int UPDATE_CountRecords(const char* path, int* count) {
    UniqueFile f(fopen(path, "re"));
    if (!f) {
        return kFailed;
    }
    static constexpr char kMark[] = "Previous";
    int found = 0;
    char line[1024];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        for (const char* p = strstr(line, kMark); p != nullptr;
             p = strstr(p + sizeof kMark - 1, kMark)) {
            ++found;
        }
    }
    *count = found;
    return 0;
}

int UPDATE_TrimRecords(const char* path, int n) {
    static constexpr int kKeepRecords = 9;
    static constexpr int kLinesPerRecord = 3;
    UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        return kFailed;
    }
    const long skip = static_cast<long>(n) * kLinesPerRecord - kKeepRecords * kLinesPerRecord;
    if (skip <= 0) {
        return 0;
    }
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t got = ReadFull(fd.get(), buf, sizeof buf);
        if (got < 0) {
            return kFailed;
        }
        content.append(buf, static_cast<size_t>(got));
        if (got < static_cast<ssize_t>(sizeof buf)) {
            break;
        }
    }
    size_t start = 0;
    for (long line = 0; line < skip; ++line) {
        if (start >= content.size()) {
            return kFailed;
        }
        size_t nl = content.find('\n', start);
        start = nl == std::string::npos ? content.size() : nl + 1;
    }
    const size_t keep = content.size() - start;
    if (pwrite(fd.get(), content.data() + start, keep, 0) != static_cast<ssize_t>(keep) ||
        ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
        return kFailed;
    }
    return 0;
}
