// Whether a package may be installed on this device: head fields, board
// compatibility, forbidden inner-version transitions and the version rule.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/run_status.h"
#include "common/text.h"
#include "package/version.h"

struct UpdateParams;

// True when the run's encryption marker is exactly "ECI".
bool PackageIsEncrypted(const RunValues& values);

// Forgets the decryption inputs after a successful decryption: the key seed
// text and the marker wiped, so later steps of the run decrypt nothing.
void ClearDecryptState(RunValues& values);

// Characters of the head fields that are kept.
inline constexpr size_t kInnerVersionChars = 128;
inline constexpr size_t kField1Chars = 32;
inline constexpr size_t kPubVersionChars = 128;
inline constexpr size_t kHeadCrcChars = 10;
inline constexpr size_t kKeyTextChars = 128;
inline constexpr size_t kMarkerChars = 16;
inline constexpr size_t kKeySeedChars = 64;
inline constexpr size_t kCompatCompareChars = 19;
inline constexpr int kCompatMaxEntries = 64;
inline constexpr char kEncryptedMarker[] = "ECI";

// The head text split into its fields (absent fields empty).
struct HeadFields {
    FixedText<kInnerVersionChars + 1> InnerVersion;
    FixedText<kField1Chars + 1> Field1;
    FixedText<kPubVersionChars + 1> PubVersion;
    FixedText<kHeadCrcChars + 1> HeadCrcText;
    FixedText<kKeyTextChars + 1> KeyText;
    FixedText<kMarkerChars + 1> Marker;
    int FieldCount = 0;  // fields present in the text
};

// Splits a head block (256 bytes, cut at its end when it holds no NUL).
HeadFields ParseHead(const char* head);

// The head text as a log line may show it: field 4, the key text (key
// material), as six asterisks whatever its length. A block without a NUL reads as
// cut at its end.
std::string HeadForLog(const char* head);

// The head CRC text as a number: its leading digits, modulo 2^32.
uint32_t HeadCrcValue(const char* text);

// The key seed: inner version, public version and key text joined, at most
// 64 characters.
FixedText<kKeySeedChars + 1> MakeKeySeed(const HeadFields& fields);

// Checks the board type against the "$"-separated list (1280-byte block).
// Returns 0 when one of the first 64 entries agrees on 19 characters, else -1.
[[nodiscard]] int UPDATE_CheckCompat(const char* compatlist, const char* pszBoardType);

// How the validity check treats the versions once the board matched.
enum class VersionRule {
    // The package must be newer and no forbidden inner-version pair.
    Compare,
    // -force: any version is accepted.
    Force,
    // A first stage that relaunches the package's updater: forbidden pairs
    // are refused here, the version comparison is left to the relaunch.
    LeaveToRelaunch,
};

// The rule of a run: ForceFlag 1 forces; else the first-stage bit without
// CheckFlag 1 leaves the comparison to the relaunch; else compare.
VersionRule VersionRuleFor(const UpdateParams& params);

// Validates the package head, setting the run's values. Cuts head and list
// in place at every "$". Returns 0 (accept), kNotNewer (version record
// unreadable or package not newer), kBoardIncompatible,
// kForbiddenVersionPair.
[[nodiscard]] int UPDATE_CheckValid(RunValues& values, VersionRule rule, char* head,
                                    char* compatlist, uint32_t* headCrc);

// Returns 1 when the model files must be copied before writing (by the
// run's values), else 0.
[[nodiscard]] int UPDATE_NeedCopyModel(const RunValues& values);
