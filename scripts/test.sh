#!/bin/sh
# Installs what is missing, builds the native binary and the Windows .exe, and runs every suite.
#   scripts/test.sh [CTEST-OPTION...]          the whole run, then the hardening (CI runs this)
#   scripts/test.sh --fast [CTEST-OPTION...]   the inner loop: builds the launcher and the unit
#                                              suite alone and runs the test preset fast with
#                                              as many jobs as there are CPUs
set -eu
cd "$(dirname "$0")/.."

werror=OFF
[ "${CI:-}" = true ] && werror=ON

if [ "${1:-}" = --fast ]; then
    shift
    # A tree configured once has what it needs; a new one is set up as for the whole run.
    if [ ! -f build/native/CMakeCache.txt ]; then
        scripts/setup.sh test
        cmake --preset native -DHALVEX_TESTS=ON -DHALVEX_WERROR=$werror >/dev/null
    fi
    [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
    # ctest lists the unit rows from the unit suite when it starts, so the suite is built before
    # it; native_build brings both up to date again inside the run, as for any ctest.
    cmake --build build/native -j "$(nproc)" --target zorvane-halvex halvex_unit
    exec ctest --preset fast -j "$(nproc)" "$@"
fi

scripts/setup.sh test
npm ci --no-audit --no-fund --loglevel=error

# The tests are asked for, not left to the cache: a tree configured without them would run none.
cmake --preset native -DHALVEX_TESTS=ON -DHALVEX_WERROR=$werror >/dev/null
cmake --build build/native -j "$(nproc)"
cmake --preset windows -DHALVEX_WERROR=$werror >/dev/null
cmake --build build/windows -j "$(nproc)"

# As many suites at a time as the machine has CPUs (nproc honours a CPU mask).
(cd build/native && ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@")

# Static analysis, the sanitizer build and a short fuzzing session.
scripts/hardening.sh analyze
scripts/hardening.sh sanitize
scripts/hardening.sh fuzz 60
