#!/bin/sh
# Brings a cross build tree (aarch64 or riscv64) up to date with the sources, configuring it from
# its toolchain file first when it is new, so that the native tree's suites for that processor
# never test an older build. `cross-tree.sh SOURCE TREE TOOLCHAIN WERROR [TARGET...]`
set -eu
source=$1 tree=$2 toolchain=$3 werror=$4
shift 4
if [ ! -f "$tree/CMakeCache.txt" ]; then
    cmake -S "$source" -B "$tree" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DHALVEX_TESTS=ON -DHALVEX_WERROR="$werror" >/dev/null
fi
[ $# -gt 0 ] || set -- all
# Two jobs: CI has two CPUs, and the tree builds beside other suites.
for target in "$@"; do
    cmake --build "$tree" --target "$target" -j 2
done
