#!/bin/sh
# Brings the .exe that the Wine suites run up to date with the sources, so that a suite started
# by ctest alone after an edit never tests an older build. `windows_exe.sh TREE`
set -eu
tree=$1
if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "$tree is no configured build tree: run cmake --preset windows (or scripts/test.sh)" >&2
    exit 1
fi
exec cmake --build "$tree" --target zorvane-halvex
