# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake: 32-bit ARMv7 with hardware floating
# point (Debian armhf: Raspberry Pi 2 and later under a 32-bit system).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TW_TRIPLET arm-linux-gnueabihf)
set(TW_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
# GCC notes every argument whose passing changed in GCC 7.1: nothing here links code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
