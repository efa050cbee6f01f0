# Cross-compiles the Windows executable with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
# The launcher is built by Debian's default compilers (the win32 thread model). The Windows unit
# suite asks for HALVEX_MINGW_THREADS=posix: GoogleTest needs std::mutex, which only that model's
# runtime has.
if(HALVEX_MINGW_THREADS)
    set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-${HALVEX_MINGW_THREADS})
    set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-${HALVEX_MINGW_THREADS})
else()
    set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc)
    set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++)
endif()
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
