# Cross build for a Debian architecture on a Debian workstation: Debian's cross compilers
# (crossbuild-essential-ARCH) and the ARCH libraries installed beside this machine's own
# (multiarch, /usr/lib/TRIPLET). Included by arm64.cmake and armhf.cmake, which set
# QELVO_CROSS_ARCH, QELVO_CROSS_TRIPLET and QELVO_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QELVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QELVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QELVO_CROSS_TRIPLET})

# yaml-cpp's development package cannot be installed beside the native one: its files are
# unpacked into build/sysroot/ARCH (scripts/install-deps.sh --cross ARCH).
get_filename_component(_qelvo_src "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(QELVO_CROSS_SYSROOT "${_qelvo_src}/build/sysroot/${QELVO_CROSS_ARCH}" CACHE PATH
  "where the unpacked development files for ${QELVO_CROSS_ARCH} are")
list(APPEND CMAKE_PREFIX_PATH "${QELVO_CROSS_SYSROOT}/usr")
include_directories(SYSTEM "${QELVO_CROSS_SYSROOT}/usr/include")
# Its library there is only a link to the installed runtime copy in /usr/lib/TRIPLET, where
# the board's loader looks anyway: no run path into this build tree in the binaries.
set(CMAKE_SKIP_RPATH ON)

# Libraries, headers and packages of the target only; programs (pkg-config, node) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QELVO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (gtest's test listing, ctest) run under user-mode emulation; the target's
# shared libraries and loader are the multiarch ones in /usr/lib/TRIPLET and /lib.
find_program(QELVO_CROSS_EMULATOR ${QELVO_CROSS_QEMU})
if(QELVO_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QELVO_CROSS_EMULATOR})
endif()
