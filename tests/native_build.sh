#!/bin/sh
# Brings the native tree's launcher and unit suite up to date with the sources, so that a test
# started by ctest alone after an edit never runs an older build: the page first, when its
# generator (tools/make_page.mjs) no longer gives the page the tree embeds, then both targets.
# ctest lists the unit rows when it starts, from the suite as it was then; when this rebuild
# changed which rows there are, the run fails here, and the next ctest runs the new list.
#   native_build.sh SOURCE TREE PAGE NODE UNIT-SUITE ROWS-FILE
set -eu
source=$1 tree=$2 page=$3 node=$4 unit=$5 rows=$6

# A tree that embeds another page (-DHALVEX_INDEX_HTML=...) keeps it as it is.
if [ "$page" = "$source/assets/index.html" ]; then
    command -v "$node" >/dev/null 2>&1 ||
        { echo "$node is missing, and the page's generator needs it: install Debian's nodejs (scripts/setup.sh test)" >&2; exit 1; }
    # The page is written only when it differs, so that an unchanged one rebuilds nothing.
    if ! "$node" "$source/tools/make_page.mjs" --check 2>/dev/null; then
        echo "assets/index.html is older than tools/make_page.mjs: writing it"
        "$node" "$source/tools/make_page.mjs"
    fi
fi

cmake --build "$tree" --target zorvane-halvex halvex_unit -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The rows ctest was given (each one's --gtest_filter), against those the suite has now.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed -n 's/.*\[==\[--gtest_filter=\([^]]*\)\]==\].*/\1/p' "$rows" 2>/dev/null | sort >"$tmp/listed"
"$unit" --gtest_list_tests --gtest_filter='*' | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort >"$tmp/now"
if ! cmp -s "$tmp/listed" "$tmp/now"; then
    echo "this build changed the unit rows since ctest listed them; gone, then new:" >&2
    comm -23 "$tmp/listed" "$tmp/now" | sed 's/^/  - /' >&2
    comm -13 "$tmp/listed" "$tmp/now" | sed 's/^/  + /' >&2
    # The list is made again when its file is missing.
    rm -f "$rows"
    echo "run ctest again: it lists the rows afresh" >&2
    exit 1
fi
