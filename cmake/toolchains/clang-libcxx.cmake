# The host with clang and LLVM's C++ library (libc++), the library that the
# Android NDK ships: catches reliance on libstdc++ behaviour. GoogleTest is
# then built from source, since the system's is built against libstdc++.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(KORVEL_GTEST_FROM_SOURCE ON CACHE BOOL "")
