#!/bin/sh
# Brings the .exe that the Wine suites run up to date with the sources, configuring TREE from the
# windows preset first when it is new (a tree set up by scripts/test.sh --fast has none), so that
# a suite started by ctest alone after an edit never tests an older build. `windows_exe.sh TREE`
set -eu
tree=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -f "$tree/CMakeCache.txt" ]; then
    command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 ||
        { echo "x86_64-w64-mingw32-g++ is missing: install Debian's g++-mingw-w64-x86-64 (scripts/setup.sh)" >&2; exit 1; }
    (cd "$root" && cmake -B "$tree" --preset windows) >/dev/null
fi
exec cmake --build "$tree" --target zorvane-halvex -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
