# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake: the 32-bit ARM board (Debian armhf, ARMv7
# with hardware floating point). size_t is 32 bits there; time_t is made 64 bits (below).
set(QELVO_CROSS_ARCH armhf)
set(QELVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(QELVO_CROSS_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
