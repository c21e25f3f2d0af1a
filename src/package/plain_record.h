// An encrypted package is decrypted in place by the first installation step
// that finds the marker; the CRC and DigSig the package carries describe its
// encrypted bytes. The decrypting step, having checked those, records what
// the plain bytes now give, so that a later step of the same update (in this
// process or in the package's updater relaunched for it) checks the package
// against them instead of failing on bytes it changed itself.
//
// The record lives in the device's own /var/tmp (never beside the package,
// which may lie on removable media) and holds no key material. It describes
// one file by identity (device, inode, size, modification time) in the state
// the decryption left it in, and is used only while the file is unchanged and
// the head still gives the CRC and DigSig that were checked; a record for a
// file that changed or is gone matches nothing. The next decryption
// replaces it, and ForgetPlainPackage removes it.
#pragma once

#include <cstdint>

#include "package/signature.h"

inline constexpr char kPlainRecordPath[] = "/var/tmp/update_plain";

// Records package, just decrypted and its marker cut, whose encrypted form
// had headCrc and digSig (a kDigSigBufSize buffer; nullptr: none). Returns 0, or -1 (package unreadable, record not
// written; a later check then compares with the head's values and fails).
[[nodiscard]] int RecordPlainPackage(const char* package, uint32_t headCrc,
                                     const uint8_t* digSig);

// The values a check of package compares with.
struct CheckReference {
    uint32_t Crc = 0;
    uint8_t DigSig[kDigSigBufSize] = {};
    bool Plain = false;  // taken from the record: the package was decrypted in place
};

// headCrc and digSig (nullptr: none) as given, or the record's plain values when the record
// describes this very file, unchanged since, under the same headCrc and
// digSig.
CheckReference ReferenceForCheck(const char* package, uint32_t headCrc,
                                 const uint8_t* digSig);

// Removes the record.
void ForgetPlainPackage();
