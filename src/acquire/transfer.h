// Bringing the firmware package onto the device (TFTP, FTP, local path,
// HTTP) and reading the first blocks of it that a run needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "package/package.h"
#include "package/signature.h"

// TFTP block size asked of the server.
inline constexpr int kTftpBlockSize = 8192;
// Attempts of a TFTP or FTP transfer, one second apart.
inline constexpr int kTransferAttempts = 3;

// The shell variable that carries the FTP password to ftpget, so that the
// password never sits in a command text.
inline constexpr char kFtpPasswordVar[] = "UPDATE_FTP_PASSWORD";

struct UpdateParams;
struct UpdateRun;

// Fetches the package named remotePath by the record's TransType from
// RemoteAddr (with UserName and Password for FTP) or CloudUrl: TFTP and FTP
// (and kind 4) into /tmp/Program.bin with three attempts, HTTP by the
// download of the cloud kind, nothing for the other kinds. Returns 0 when
// the package is in place, else the failure code (-1 after three failed
// TFTP/FTP attempts). An HTTP download publishes its figures in run.
[[nodiscard]] int FetchPackage(UpdateRun& run, const UpdateParams& params, const char* remotePath);

// Fetches the package and reads its head (256 bytes), its compatibility list
// (1280 bytes) and, when /.pub_key exists and the run is a second stage or
// check-only, the signed digest from its signature block. Returns 0, the
// FetchPackage code, kOpenFailed, kReadFailed, kNoMemory, kFailed (signature
// block refused) or kSignatureMismatch (no key, and unsignedPackages refuses
// the package).
[[nodiscard]] int GetImageHead(UpdateRun& run, const UpdateParams& params,
                               const char* remotePath, char (&head)[kHeadSize],
                               char (&compatList)[kCompatSize],
                               uint8_t (&digSig)[kDigSigBufSize],
                               UnsignedPackages unsignedPackages = kUnsignedPackages);

// The shell command of a TFTP transfer of remotePath from server into
// /tmp/Program.bin. Returns 0, or -1 when it does not fit a command line.
[[nodiscard]] int FormatTftpCommand(char* buf, size_t size, const char* server,
                                    const char* remotePath);
// The shell command of an FTP transfer. password is inserted as given: the
// run passes "$UPDATE_FTP_PASSWORD" (quoted for the shell), the log line
// six asterisks. Returns 0 or -1 as above.
[[nodiscard]] int FormatFtpCommand(char* buf, size_t size, const char* server,
                                   const char* userName, const char* passwordWord,
                                   const char* remotePath);
