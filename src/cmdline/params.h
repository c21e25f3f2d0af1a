// The update command line: the parameters record, its parser, the usage
// text and the checks made before a run starts.
#pragma once

#include <cstdint>

#include "common/temp_files.h"
#include "common/text.h"

enum TransKind : uint16_t {
    TRANS_TFTP = 0,
    TRANS_FTP = 1,
    TRANS_NONE = 2,   // never parsed; treated like a local path
    TRANS_LOCAL = 3,
    TRANS_TFTP_ALT = 4,  // never parsed; treated like TFTP
    TRANS_CLOUD = 5,
};

inline constexpr uint16_t kShowInnerVersion = 0;
inline constexpr uint16_t kShowVersion = 20;
inline constexpr uint16_t kShowUsage = 30;

struct UpdateParams {
    uint16_t UpdateType;
    uint16_t ShowMode;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    FixedText<32> RemoteAddr;
    FixedText<32> UserName;
    FixedText<32> Password;
    FixedText<512> LocalPath;
    FixedText<256> CloudUrl;
};

using FreeWordsText = FixedText<512>;
using PackageName = FixedText<512>;

// Result of ParseUpdateArgs besides 0 and -1: an option lacks its value or
// the unknown words overflow their text. The update command shows the usage
// and ends; nothing is fetched for such a line.
inline constexpr int kParseUsageError = -2;

// Fills params from argv. Returns 0 when every word was understood, -1 when
// a count rule failed or a word was unknown (collected in freeWords), or
// kParseUsageError.
[[nodiscard]] int ParseUpdateArgs(int argc, char* const argv[], UpdateParams* params,
                                  FreeWordsText* freeWords);

// Returns 0 when the transfer needs no address or RemoteAddr is a dotted quad.
[[nodiscard]] int ValidateRemote(const UpdateParams* params);
// Returns 0 for a syntactically valid a.b.c.d address, -1 otherwise.
[[nodiscard]] int IsDottedQuad(const char* text);
// True when IsDottedQuad accepts text (its messages included).
[[nodiscard]] inline bool HasDottedQuadSyntax(const char* text) { return IsDottedQuad(text) == 0; }
// Number of running processes with that name (a path counts by its base
// name), or -1.
[[nodiscard]] int FUNC_CountPid(const char* name);
// Logs the start line and the parameters (password masked).
void LogStartLine(int argc, char* const argv[], const UpdateParams* params);
// The package's source name and the local file it is fetched to.
void PackageNames(const UpdateParams* params, PackageName* source, PackageName* local);
// Prints the usage text.
void PrintUsage();

// True for the transfer kinds that fetch over the network (0, 1, 4).
inline bool IsNetworkTransfer(uint16_t trans) {
    return trans == TRANS_TFTP || trans == TRANS_FTP || trans == TRANS_TFTP_ALT;
}
// True for the kinds whose package is used where it lies (2, 3, 5).
inline bool IsInPlaceTransfer(uint16_t trans) {
    return trans == TRANS_NONE || trans == TRANS_LOCAL || trans == TRANS_CLOUD;
}
// Whether a run of this kind made /tmp/Program.bin itself: the kinds that
// download into it (0, 1, 4, 5). A local package is the operator's.
inline PackageOwner DownloadOwner(uint16_t trans) {
    return IsNetworkTransfer(trans) || trans == TRANS_CLOUD ? PackageOwner::ThisRun
                                                            : PackageOwner::Other;
}
