#!/bin/sh
# Brings the Windows unit suite up to date with the sources: configures TREE from the
# windows-unit preset the first time, then builds its halvex_unit.exe. `windows_unit.sh TREE`
set -eu
tree=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
    { echo "x86_64-w64-mingw32-g++-posix is missing: install Debian's g++-mingw-w64-x86-64-posix (scripts/setup.sh)" >&2; exit 1; }
if [ ! -f "$tree/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$tree" --preset windows-unit -DHALVEX_WERROR=ON
fi
exec cmake --build "$tree" --target halvex_unit -j 6
