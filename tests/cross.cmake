# The suites of a cross build tree (preset aarch64 or riscv64): the launcher and the unit suite
# built for that processor run under the toolchain's emulator (qemu-user), the suites' Python on
# the host. Each test is named for the processor; the native tree runs them one by one through
# ctest, beside its own suites (tests/CMakeLists.txt). Browser, Wine, desktop and soak suites are
# the native tree's alone: they test no processor-dependent code that the suites here miss.
set(arch "${CMAKE_SYSTEM_PROCESSOR}")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "the ${arch} tree's suites run under an emulator: set "
                        "CMAKE_CROSSCOMPILING_EMULATOR in the toolchain file "
                        "(cmake/${arch}-linux-gnu.cmake sets qemu-user's)")
endif()

# The launcher and the unit suite are static, so qemu runs them without the toolchain's root for
# dynamically linked programs (-L): that root would stand in for "/" in every absolute path they
# open, and the export, which walks its path down from "/", would find none of it. The tests
# therefore name the emulator's program alone rather than letting CMake put the whole emulator
# before a target.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_name)
find_program(HALVEX_QEMU NAMES "${emulator_name}")
if(NOT HALVEX_QEMU)
    message(FATAL_ERROR "${emulator_name} is missing, and the ${arch} tree's suites run under it: "
                        "install Debian's qemu-user-static (scripts/setup.sh test)")
endif()

include("${PROJECT_SOURCE_DIR}/cmake/googletest.cmake")
halvex_googletest_from_source()
add_executable(halvex_unit ${halvex_unit_sources})
target_link_libraries(halvex_unit PRIVATE halvex_core halvex_warnings gtest)
target_link_options(halvex_unit PRIVATE -static)
# One test for the whole suite, not one per row as natively: each row would start qemu afresh,
# hundreds of starts per tree for the same rows the native tree registers one by one. One row
# runs alone through GoogleTest's own variable, which the emulator passes on:
# GTEST_FILTER='Rows/PortValue.Reads/leading_zeros' ctest -R '^unit_aarch64$'.
add_test(NAME unit_${arch} COMMAND "${HALVEX_QEMU}" "$<TARGET_FILE:halvex_unit>")

set(e2e_env "HALVEX_NATIVE=$<TARGET_FILE:zorvane-halvex>" "HALVEX_EMULATOR=${HALVEX_QEMU}")

# Python itself is named by its path: as an imported target it would run under the emulator too.
function(halvex_cross_suite name script)
    add_test(NAME ${name}_${arch}
             COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/e2e/${script}"
                     --target native --project-version ${PROJECT_VERSION} ${ARGN})
    set_tests_properties(${name}_${arch} PROPERTIES ENVIRONMENT "${e2e_env}" TIMEOUT 600)
endfunction()
halvex_cross_suite(cli cli_test.py)
halvex_cross_suite(server server_test.py)
halvex_cross_suite(faults faults_test.py)
halvex_cross_suite(ending ending_test.py)
halvex_cross_suite(export export_test.py)
halvex_cross_suite(static static_binary_test.py)
halvex_cross_suite(man_page man_page_test.py)
halvex_cross_suite(release release_linux_test.py "${CMAKE_BINARY_DIR}")

# The picture as this processor's launcher writes it, checked as a PNG file.
set(exported "${CMAKE_CURRENT_BINARY_DIR}/exported-screenshot.png")
add_test(NAME png_export_${arch}
         COMMAND "${HALVEX_QEMU}" "$<TARGET_FILE:zorvane-halvex>" --screenshot "${exported}")
set_tests_properties(png_export_${arch} PROPERTIES FIXTURES_SETUP png_${arch})
add_test(NAME png_${arch}
         COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/assets/png_test.py"
                 "${exported}")
set_tests_properties(png_${arch} PROPERTIES FIXTURES_REQUIRED png_${arch})

halvex_label_tests()
