// The kernel's MTD character-device interface, as the flash tools and the
// unlock use it: the information record and MEMGETINFO, the erase range of
// MEMERASE and MEMUNLOCK, MEMGETBADBLOCK, and the device types.
#pragma once

// The request macros (_IOR, _IOW) come from here; the kernel header
// expects them.
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

// The records cross the ioctl boundary as the kernel lays them out, on the
// device (32-bit ARM) as on the host: a header of another layout would make
// every request fail or, worse, mean something else.
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);
static_assert(MEMGETINFO == 0x80204D01UL);
static_assert(MEMERASE == 0x40084D02UL);
static_assert(MEMUNLOCK == 0x40084D06UL);
static_assert(MEMGETBADBLOCK == 0x40084D0BUL);

// The kernel's internal "not supported" code, which some MTD drivers let
// through to user space instead of EOPNOTSUPP.
inline constexpr int kKernelEnotsupp = 524;
