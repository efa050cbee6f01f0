#!/bin/sh
# Installs what is missing, builds the native binary and the Windows .exe, and runs every suite.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh test
npm ci --no-audit --no-fund --loglevel=error

werror=OFF
[ "${CI:-}" = true ] && werror=ON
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
