# 32-bit ARM Linux (hard-float), Debian's cross compiler; tests run under
# qemu-user. Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(KORVEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
