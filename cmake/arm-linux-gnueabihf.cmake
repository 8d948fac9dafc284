# Cross build for the recorder: 32-bit ARM, hard-float, Linux, with Debian's
# cross compilers (crossbuild-essential-armhf) and the armhf development
# packages of the libraries (dpkg --add-architecture armhf; scripts/install-deps).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DUPDATE_BOARD_KEY=3 [-DUPDATE_ARM_CLANG=ON]
#
# The unit tests run under user-mode emulation (qemu-user-static): ctest and
# the test discovery start every ARM program through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATE_ARM_TRIPLET arm-linux-gnueabihf)
# -DUPDATE_ARM_CLANG=ON builds with clang for the same target, on the cross
# GCC's libraries and linker.
if(UPDATE_ARM_CLANG)
    set(CMAKE_C_COMPILER clang)
    set(CMAKE_CXX_COMPILER clang++)
    set(CMAKE_C_COMPILER_TARGET ${UPDATE_ARM_TRIPLET})
    set(CMAKE_CXX_COMPILER_TARGET ${UPDATE_ARM_TRIPLET})
else()
    set(CMAKE_C_COMPILER ${UPDATE_ARM_TRIPLET}-gcc)
    set(CMAKE_CXX_COMPILER ${UPDATE_ARM_TRIPLET}-g++)
endif()
set(CMAKE_AR ${UPDATE_ARM_TRIPLET}-ar CACHE FILEPATH "Archiver of the target")
set(CMAKE_RANLIB ${UPDATE_ARM_TRIPLET}-ranlib CACHE FILEPATH "Ranlib of the target")
set(CMAKE_STRIP ${UPDATE_ARM_TRIPLET}-strip CACHE FILEPATH "Strip of the target")

# Debian keeps the armhf libraries beside the build machine's (multiarch):
# /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf, which the
# cross compiler searches by itself. With the library architecture set,
# find_package and find_library take the armhf folder, never the build
# machine's (/usr/lib/x86_64-linux-gnu); programs of the build machine stay usable.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_ARM_TRIPLET})

# pkg-config reads only the armhf .pc files (libcurl, Mini-XML, GoogleTest).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATE_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The run-time root of the armhf programs under emulation. The multiarch
# packages (libc6:armhf, libstdc++6:armhf, the libraries' own) keep the ARM
# dynamic loader and libraries under / beside the build machine's, loader and
# C library from one build. (The cross compiler's own copy under
# /usr/arm-linux-gnueabihf is no root: its loader searches the multiarch
# folders and would mix two builds of the C library.)
set(UPDATE_ARM_LIBRARY_ROOT / CACHE PATH "Library root of the ARM programs run under emulation")
find_program(UPDATE_ARM_EMULATOR qemu-arm-static qemu-arm)
if(UPDATE_ARM_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_ARM_EMULATOR} -L ${UPDATE_ARM_LIBRARY_ROOT})
endif()
