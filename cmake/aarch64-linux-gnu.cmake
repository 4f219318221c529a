# Cross build for the board (arm64) with Debian's cross toolchain and the
# arm64 development packages installed side by side (multiarch):
#   apt-get install g++-aarch64-linux-gnu libasound2-dev:arm64 libmpg123-dev:arm64 libgtest-dev:arm64 \
#                   libboost-dev:arm64 \
#                   libstdc++6:arm64 qemu-user-static
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The arm64 libraries live in /usr/lib/aarch64-linux-gnu of this machine, so
# no separate sysroot is needed. Test binaries run under qemu-user when it is
# installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and libraries of the target come from the multiarch folders; the
# build's own tools (pkg-config, the emulator) from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QUORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUORVEL_QEMU_AARCH64)
    # The loader and the runtime libraries come from the multiarch packages
    # (libc6:arm64, libstdc++6:arm64) at their usual paths. The cross
    # toolchain's own copies under /usr/aarch64-linux-gnu (qemu -L) are not
    # used: threads hang under qemu 7.2 with them.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU_AARCH64})
endif()
# Test discovery runs the test binaries: at test time, so that a machine
# without qemu still builds everything.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
