# Toolchain for the device: 32-bit ARM, hard float, glibc.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# The libraries are Debian's armhf multiarch packages (tools/install-armhf-deps.sh):
# they live beside the host's in /usr/lib/arm-linux-gnueabihf, so no sysroot is set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_CROSS_TRIPLE}-g++)

# The host pkg-config would hand out amd64 flags and library paths.
set(PKG_CONFIG_EXECUTABLE ${UPDATE_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for armhf")

# Build machines need not have binfmt_misc: CTest and try_run start armhf programs through
# the user-mode emulator. -L / takes the armhf loader and libc of the multiarch
# packages: the cross toolchain's own copy under /usr/arm-linux-gnueabihf may be
# another glibc release, and mixing the two crashes on thread creation.
find_program(UPDATE_QEMU_ARM qemu-arm-static)
if(UPDATE_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -L /)
endif()
