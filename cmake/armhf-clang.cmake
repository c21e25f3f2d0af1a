# The device toolchain with clang as the compiler: clang targets armhf and
# takes the libraries, startup files and linker of Debian's GCC cross
# toolchain (tools/install-armhf-deps.sh).
include(${CMAKE_CURRENT_LIST_DIR}/armhf.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${UPDATE_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${UPDATE_CROSS_TRIPLE})
