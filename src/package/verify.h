// The one verification of a package before it is installed, handed to its
// own updater or reported as checked: the CRC of the data area unless the run
// is forced, then the signature when the device holds its key.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/temp_files.h"
#include "package/signature.h"

// Whether the values to compare with come from the record of a package that
// an earlier step decrypted in place (package/plain_record.h) where it
// describes this very file, or only from the head as given.
enum class PlainRecord { Used, Ignored };

// The CRC check unless forced, then the signature check when /.pub_key
// exists, on failure with their messages and kCrcMismatch or
// kSignatureMismatch (the temporary files removed, the package as owner
// says). digSig is the run's signed digest; copy (if given) receives its
// region as the signature check reads it (nothing when no signature is
// checked).
[[nodiscard]] int VerifyPackage(const char* package, uint32_t headCrc, bool forced,
                                const uint8_t* digSig, PackageOwner owner,
                                RegionCopy* copy = nullptr, PlainRecord record = PlainRecord::Used);

// The same for a package whose head has not been read in this process:
// the CRC from its head, the digest from its signature block with the key
// of /.pub_key.
[[nodiscard]] int VerifyPackageFile(const char* package, bool forced, PackageOwner owner,
                                    RegionCopy* copy = nullptr);
