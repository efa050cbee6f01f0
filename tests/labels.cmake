# The CTest labels, given by a test's name, so that a suite added later is labelled by the name
# it is given: `ctest -L wine` runs what needs Wine, `ctest --preset fast` the inner loop
# (CMakePresets.json). Every test gets one of
#   native   the launcher of this machine, no emulator, no browser
#   wine     the .exe under Wine: NAME_windows, and the set-up tests wine_* and windows_*
#   cross    another processor's launcher under qemu-user: NAME_aarch64, NAME_riscv64, ARCH_tree
#   browser  the page in a browser engine: browser_*
# and, by the lists below, any of
#   fast     the inner loop: under 2 minutes on 2 CPUs, all of it together
#   release  the product as it ships: the static launcher, packages, installed files
#   slow     over a minute on its own
# A suite of a new kind of need gets a label of its own here, and a test preset beside the others.

set(HALVEX_FAST_SUITES unit_native cli_native server_native export_native page_units
    browser_chromium_page_document browser_chromium_page_controls)
set(HALVEX_RELEASE_SUITES "^(static|man_page|release|resources)_" "^(man_page|install_tree)$"
    "^(completions|icons|releases|reproducible_build|debian_package|desktop_launch)$")
set(HALVEX_SLOW_SUITES "^(asset_rebuild|reproducible_build|debian_package|bench_smoke)$"
    "^soak_" "_page_skin_eq$" "^browser_engines$" "^(aarch64|riscv64)_tree$" "^export_race_"
    "^opener_native$")

# Labels every test of the calling directory by its name; called once at the end of each
# CMakeLists.txt that adds tests.
function(halvex_label_tests)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        if(test MATCHES "^browser_")
            set(labels browser)
        elseif(test MATCHES "_windows$|^wine_|^windows_")
            set(labels wine)
        elseif(CMAKE_CROSSCOMPILING OR test MATCHES "_(aarch64|riscv64)$|^(aarch64|riscv64)_tree$")
            set(labels cross)
        else()
            set(labels native)
        endif()
        if(test IN_LIST HALVEX_FAST_SUITES)
            list(APPEND labels fast)
        endif()
        foreach(kind release slow)
            string(TOUPPER "${kind}" list)
            foreach(pattern IN LISTS HALVEX_${list}_SUITES)
                if(test MATCHES "${pattern}")
                    list(APPEND labels ${kind})
                    break()
                endif()
            endforeach()
        endforeach()
        set_property(TEST ${test} APPEND PROPERTY LABELS ${labels})
    endforeach()
endfunction()
