# GoogleTest built from Debian's sources (the googletest package) with the tree's own compiler,
# for a unit suite whose platform has no GoogleTest library installed: a cross tree's processor,
# or Windows. halvex_googletest_from_source([NO_THREADS]) gives the targets gtest and gtest_main,
# or ends the configuration with the package to install; NO_THREADS builds GoogleTest without its
# thread support, for a suite on one thread whose platform's threads would need a library beside
# the executable (MinGW's).
set(HALVEX_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH
    "GoogleTest's sources, which the cross-compiled and Windows unit suites are built with")

function(halvex_googletest_from_source)
    cmake_parse_arguments(PARSE_ARGV 0 arg "NO_THREADS" "" "")
    if(NOT EXISTS "${HALVEX_GOOGLETEST_SOURCE}/CMakeLists.txt")
        message(FATAL_ERROR "GoogleTest's sources are missing from ${HALVEX_GOOGLETEST_SOURCE}, and "
                            "the unit suite built here needs them: install Debian's googletest "
                            "(scripts/setup.sh test)")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    if(arg_NO_THREADS)
        set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    endif()
    add_subdirectory("${HALVEX_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endfunction()
