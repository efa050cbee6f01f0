# Cross-compiles the Linux launcher for riscv64 with Debian's g++-riscv64-linux-gnu; its suites run
# under qemu-riscv64-static.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")
