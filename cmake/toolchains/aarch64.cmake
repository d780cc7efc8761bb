# 64-bit ARM Linux, Debian's cross compiler; tests run under
# qemu-user. Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(KORVEL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
