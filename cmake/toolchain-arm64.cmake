# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake: 64-bit ARM (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TW_TRIPLET aarch64-linux-gnu)
set(TW_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
