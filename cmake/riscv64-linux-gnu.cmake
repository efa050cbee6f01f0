# Cross-compiles the Linux launcher for riscv64 with Debian's g++-riscv64-linux-gnu; the suites run its
# binaries under qemu-user (Debian's qemu-user-static), with the cross C library's root for a
# dynamically linked test program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(HALVEX_TRIPLE riscv64-linux-gnu)
set(CMAKE_C_COMPILER ${HALVEX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HALVEX_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVEX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64-static;-L;/usr/${HALVEX_TRIPLE})
