# The CTest labels, given by a test's name, so that a suite added later is labelled by the name
# it is given: `ctest -L wine` runs what needs Wine, `ctest --preset fast` the inner loop
# (CMakePresets.json). Every test gets one of
#   native   the launcher of this machine, no emulator, no browser
#   wine     the .exe under Wine: NAME_windows, and the set-up tests wine_* and windows_*
#   cross    another processor's launcher under qemu-user: NAME_aarch64, NAME_riscv64, ARCH_tree
#   browser  the page in a browser engine: browser_*
# and, by the lists below, any of
#   fast     the inner loop: under 2 minutes on 2 CPUs, all of it together (the unit rows,
#            unit_native.*, take unit_native's labels)
#   release  the product as it ships: the static launcher, packages, installed files
#   slow     over a minute on its own
# A suite of a new kind of need gets a label of its own here, and a test preset beside the others.

set(HALVEX_FAST_SUITES unit_native cli_native server_native export_native man_page page_units
    browser_chromium_page_document browser_chromium_page_controls browser_chromium_page_keys)
set(HALVEX_RELEASE_SUITES "^(static|man_page|release|resources)_" "^(man_page|install_tree)$"
    "^(completions|icons|releases|reproducible_build|debian_package|desktop_launch)$")
set(HALVEX_SLOW_SUITES "^(asset_rebuild|reproducible_build|debian_package|bench_smoke)$"
    "^soak_" "_page_skin_eq$" "^browser_engines$" "^(aarch64|riscv64)_tree$" "^export_race_"
    "^opener_native$")

# The labels of the test named `name`, into `out`; the unit rows, which ctest lists only when it
# starts, take those of unit_native.
function(halvex_labels_of name out)
    if(name MATCHES "^browser_")
        set(labels browser)
    elseif(name MATCHES "_windows$|^wine_|^windows_")
        set(labels wine)
    elseif(CMAKE_CROSSCOMPILING OR name MATCHES "_(aarch64|riscv64)$|^(aarch64|riscv64)_tree$")
        set(labels cross)
    else()
        set(labels native)
    endif()
    if(name IN_LIST HALVEX_FAST_SUITES)
        list(APPEND labels fast)
    endif()
    foreach(kind release slow)
        string(TOUPPER "${kind}" list)
        foreach(pattern IN LISTS HALVEX_${list}_SUITES)
            if(name MATCHES "${pattern}")
                list(APPEND labels ${kind})
                break()
            endif()
        endforeach()
    endforeach()
    set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# Labels every test of the calling directory by its name; called once at the end of each
# CMakeLists.txt that adds tests. A native or browser test of the native tree needs the tree's
# launcher and unit suite as the sources now are: it takes the fixture native_build, which
# rebuilds them (tests/CMakeLists.txt).
function(halvex_label_tests)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        halvex_labels_of(${test} labels)
        set_property(TEST ${test} APPEND PROPERTY LABELS ${labels})
        if(NOT CMAKE_CROSSCOMPILING AND labels MATCHES "^(native|browser)" AND
           NOT test STREQUAL "native_build")
            set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED native_build)
        endif()
    endforeach()
endfunction()
