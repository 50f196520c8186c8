# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake: the 64-bit ARM board (Debian arm64).
set(QELVO_CROSS_ARCH arm64)
set(QELVO_CROSS_TRIPLET aarch64-linux-gnu)
set(QELVO_CROSS_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
