# What the Linux cross toolchain files share: Debian's cross compiler for HALVEX_TRIPLE
# (g++-<triple>), its C library's root under /usr/<triple>, and qemu-user (Debian's
# qemu-user-static) as the emulator the suites run its binaries under, with that root for a
# dynamically linked test program. The including file sets CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(HALVEX_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${HALVEX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HALVEX_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVEX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static;-L;/usr/${HALVEX_TRIPLE})
