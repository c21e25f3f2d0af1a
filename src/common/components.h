// The component bits of an update mask: the command line's UpdateType, the
// board profiles' supported components, the component sequence and the
// installation all speak in these values.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCompUImage = 0x001;
inline constexpr uint32_t kCompProgram = 0x002;
inline constexpr uint32_t kCompUboot = 0x004;
inline constexpr uint32_t kCompConfig = 0x008;
inline constexpr uint32_t kCompBootlogo = 0x010;
inline constexpr uint32_t kCompActivex = 0x020;
inline constexpr uint32_t kCompFirstStage = 0x040;
inline constexpr uint32_t kCompOem = 0x080;
inline constexpr uint32_t kCompSlaveUboot = 0x100;
inline constexpr uint32_t kCompSlaveKernel = 0x200;
inline constexpr uint32_t kCompSlaveProgram = 0x400;
inline constexpr uint32_t kCompTvconfig = 0x800;
inline constexpr uint32_t kCompAll = 0x0A3;
