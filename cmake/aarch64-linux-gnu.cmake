# Cross-compiles the Linux launcher for aarch64 with Debian's g++-aarch64-linux-gnu; its suites run
# under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")
