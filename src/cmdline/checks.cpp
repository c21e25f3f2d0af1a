#include <cstdio>
#include <cstring>
#include <string>

#include "cmdline/params.h"
#include "common/log.h"
#include "common/result.h"
#include "common/runner.h"
#include "common/unique_file.h"

static constexpr const char* kLogModule = kModUpdate;

int IsDottedQuad(const char* text) {
    int digits = 0;
    int dots = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            ++digits;
        } else if (*c == '.') {
            if (digits == 0 || digits > 3) {
                UPDATE_LogPrint("ip address  error(j)\n");
                return kFailed;
            }
            digits = 0;
            ++dots;
        } else {
            return kFailed;
        }
    }
    if (dots == 3 && digits >= 1 && digits <= 3) {
        return 0;
    }
    UPDATE_LogPrint("ip address  error(i)\n");
    return kFailed;
}

int ValidateRemote(const UpdateParams* p) {
    if (IsInPlaceTransfer(p->TransType)) {
        return 0;
    }
    if (p->RemoteAddr.Empty()) {
        PrintUsage();
        return kFailed;
    }
    if (HasDottedQuadSyntax(p->RemoteAddr.c_str())) {
        return 0;
    }
    UPDATE_LogPrint("invalid remote address: %s\n", EscapeControls(p->RemoteAddr.c_str()).c_str());
    return kFailed;
}

int FUNC_CountPid(const char* name) {
    if (name == nullptr) {
        return kFailed;
    }
    // pidof matches the base name of a process, never a path.
    if (const char* slash = strrchr(name, '/'); slash != nullptr) {
        name = slash + 1;
    }
    char cmd[256];
    if (FormatCommand(cmd, sizeof cmd, "pidof %s > /tmp/psResult", ShellQuote(name).c_str()) != 0) {
        return kFailed;
    }
    (void)RunShellCommand(cmd);
    UniquePipe pipe(popen("cat /tmp/psResult", "r"));
    if (!pipe) {
        UPDATE_LogOnly("FUNC_CountPid(),open pipeline err");
        return kFailed;
    }
    char line[500];
    if (fgets(line, sizeof line, pipe.get()) == nullptr) {
        UPDATE_LogOnly("fgets psResult file failed");
        return kFailed;
    }
    int count = line[0] != '\0' ? 1 : 0;
    for (const char* c = line; *c != '\0'; ++c) {
        if (*c == ' ') {
            ++count;
        }
    }
    UPDATE_LogOnly("Runing %s count is: %d\n", name, count);
    (void)RunShellCommand("rm -rf /tmp/psResult");
    return count;
}

void LogStartLine(int argc, char* const argv[], const UpdateParams* p) {
    FixedText<512> line;
    std::string all;
    bool maskNext = false;
    for (int i = 0; i < argc; ++i) {
        all += maskNext ? "******" : argv[i];
        all += ' ';
        // Decided from the raw word for the next round: "-p abc" is logged as "-p ******".
        maskNext = strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-password") == 0;
    }
    // The start line is for reading only: a long command line is cut.
    line.Assign(EscapeControls(all));
    UPDATE_LogPrint("Start update process: %s\n", line.c_str());
    UPDATE_LogOnly(
        "TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
        p->TransType, p->UpdateType, p->ForceFlag, p->RemoteAddr.c_str(), p->UserName.c_str(),
        "******");
}
