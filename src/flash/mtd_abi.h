// The few requests and records of the Linux MTD character-device interface
// that the flash tools use, with the kernel's documented numbers.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

// Information record of MEMGETINFO.
struct MtdInfoUser {
    uint8_t type;
    uint32_t flags;
    uint32_t size;        // bytes of the whole device
    uint32_t erasesize;   // bytes of one erase block
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};

// Range of MEMERASE, MEMLOCK and MEMUNLOCK.
struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};

// The layout is the kernel's on every architecture the device uses: the
// 64-bit padding is 8-aligned on both x86_64 and ARM EABI.
static_assert(sizeof(MtdInfoUser) == 32);
static_assert(sizeof(EraseInfoUser) == 8);

inline constexpr unsigned long kMemGetInfo = _IOR('M', 1, MtdInfoUser);
inline constexpr unsigned long kMemErase = _IOW('M', 2, EraseInfoUser);
inline constexpr unsigned long kMemUnlock = _IOW('M', 6, EraseInfoUser);
// The argument is the 64-bit offset of the block; the result above 0 means bad.
inline constexpr unsigned long kMemGetBadBlock = _IOW('M', 11, int64_t);

static_assert(kMemGetInfo == 0x80204D01UL);
static_assert(kMemErase == 0x40084D02UL);
static_assert(kMemUnlock == 0x40084D06UL);
static_assert(kMemGetBadBlock == 0x40084D0BUL);

// Device types of MtdInfoUser::type.
inline constexpr uint8_t kMtdRam = 1;
inline constexpr uint8_t kMtdNorFlash = 3;
inline constexpr uint8_t kMtdNandFlash = 4;

// The kernel's internal "not supported" code, which some MTD drivers let
// through to user space instead of EOPNOTSUPP.
inline constexpr int kKernelEnotsupp = 524;
