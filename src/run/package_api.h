// The package operations that transfer and the worker call. Declared here
// until the package library's own headers are merged; then this file only
// includes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/text.h"

inline constexpr size_t kHeadSize = 256;
inline constexpr size_t kCompatSize = 1280;
inline constexpr size_t kSigBlockSize = 512;
inline constexpr size_t kDigSigBufSize = 33;
inline constexpr char kPubKeyPath[] = "/.pub_key";
inline constexpr char kDownloadPackage[] = "/tmp/Program.bin";
inline constexpr char kUnpackedUpdater[] = "/tmp/busybox";

struct UPDATE_FILE_INFO_S {
    char FileName[128];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint32_t Reserved;
};
static_assert(sizeof(UPDATE_FILE_INFO_S) == 144);

using FileTable = std::unique_ptr<UPDATE_FILE_INFO_S[]>;
const UPDATE_FILE_INFO_S& SubImageAt(const FileTable& table, int index);
uint32_t SubImageCount();

[[nodiscard]] int rsa_decrypt(const uint8_t* sigBlock, uint8_t* DigSig,
                              const char* keyPath = kPubKeyPath);
[[nodiscard]] FileTable UPDATE_GetFileStruct(const char* pszBinFile);
[[nodiscard]] int UPDATE_UnpackUpdate(const UPDATE_FILE_INFO_S& updater, const char* pszBinFile,
                                      const char* outPath = kUnpackedUpdater);
using PackageDir = FixedText<512>;
[[nodiscard]] int UPDATE_GetPackageDir(const char* pszBinFile, PackageDir* dir);
[[nodiscard]] int UPDATE_CheckCrc(uint32_t headCrc, const char* pszBinFile);
[[nodiscard]] int UPDATE_CheckDigSig(const char* pszBinFile, const uint8_t* DigSig);

int UPDATE_CheckValid(uint16_t forceFlag, uint16_t checkFlag, uint16_t updateType, char* head,
                      char* compatList, uint32_t* headCrc);
int UPDATE_NeedCopyModel();
int UPDATE_GetVersion(char* pub, char* newPub, char* inner, char* buildDate, char* buildTime);
int UPDATE_CountRecords(const char* path, int* count);
int UPDATE_TrimRecords(const char* path, int count);
int UPDATE_ShowVersion(uint16_t mode);
