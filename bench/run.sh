#!/bin/sh
# Builds what the bench needs and prints one table of the launcher against its peers.
#
#   bench/run.sh [--smoke] [--native BINARY] [--page FILE] [--picture FILE] [--no-browser]
#                [--duration S] [--rounds N] [--starts N] [--loads N]
#
# --smoke       every measurement briefly (for CI); judges no timing, fails only when a contender
#               does not answer correctly or a measurement cannot be made
# --native      measure this launcher binary instead of the bench's own build (it must embed the
#               same --page and --picture)
# --page, --picture   the assets to embed and serve (default: assets/index.html, screenshot.png)
# --no-browser  leave out the page-load row (Chromium)
#
# Builds under build/bench: native and Windows trees configured from this repository, embedding a
# copy of the two assets, so that touching those copies times a rebuild without touching assets/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$root/build/bench"
page="$root/assets/index.html"
picture="$root/assets/screenshot.png"
native=""
browser=1
pass=""
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) pass="$pass --smoke" ;;
        --native) native=$(realpath "$2"); shift ;;
        --page) page=$(realpath "$2"); shift ;;
        --picture) picture=$(realpath "$2"); shift ;;
        --no-browser) browser=0; pass="$pass --no-browser" ;;
        --duration | --rounds | --starts | --loads) pass="$pass $1 $2"; shift ;;
        -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

# Debian installs nginx in /usr/sbin, which only root's PATH holds; measure.py starts it by name.
case ":$PATH:" in
*:/usr/sbin:*) ;;
*) PATH=$PATH:/usr/sbin; export PATH ;;
esac
missing=""
need() {
    command -v "$1" >/dev/null 2>&1 || missing="$missing\n  $1: install $2"
}
need cmake "the Debian package cmake"
need cc "the Debian package gcc"
need c++ "the Debian package g++"
need x86_64-w64-mingw32-g++ "the Debian package g++-mingw-w64-x86-64-posix"
need x86_64-w64-mingw32-gcc "the Debian package gcc-mingw-w64-x86-64"
need python3 "the Debian package python3"
need wrk "the Debian package wrk"
need nginx "the Debian package nginx-light (or nginx)"
need taskset "the Debian package util-linux"
need wine "the Debian package wine64"
if [ "$browser" = 1 ]; then
    need node "the Debian package nodejs (or pass --no-browser)"
    need "${HALVEX_CHROMIUM:-chromium}" "the Debian package chromium (or pass --no-browser)"
    HALVEX_CHROMIUM=$(command -v "${HALVEX_CHROMIUM:-chromium}" || true)
    export HALVEX_CHROMIUM
    [ -d "$root/node_modules/playwright-core" ] ||
        missing="$missing\n  playwright-core: run npm ci in $root (or pass --no-browser)"
fi
if [ -n "$missing" ]; then
    printf 'run.sh: missing tools:%b\n' "$missing" >&2
    exit 2
fi
for f in "$page" "$picture"; do
    [ -f "$f" ] || { echo "run.sh: $f does not exist" >&2; exit 2; }
done

# A private copy of the assets: everything in this run embeds and serves the same bytes, even
# while someone edits assets/. A copy is renewed only when its content changed.
mkdir -p "$out/assets"
cmp -s "$page" "$out/assets/index.html" || cp "$page" "$out/assets/index.html"
cmp -s "$picture" "$out/assets/screenshot.png" || cp "$picture" "$out/assets/screenshot.png"
embed="-DHALVEX_INDEX_HTML=$out/assets/index.html -DHALVEX_SCREENSHOT_PNG=$out/assets/screenshot.png"

log="$out/build.log"
: >"$log"
build() {
    tree="$1"; shift
    if ! { cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release $embed "$@" &&
           cmake --build "$tree" --parallel --target $targets; } >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "run.sh: building $tree failed; the whole log is $log" >&2
        exit 1
    fi
}
targets="zorvane-halvex zorvane-halvex-plain halvex_bench_reference"
build "$out/native" -DHALVEX_TESTS=ON
targets="zorvane-halvex"
build "$out/windows" -DHALVEX_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"

# The minimal WSAPoll loop that the .exe is measured beside under Wine.
if ! x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -o "$out/reference_wsapoll.exe" \
        "$here/reference_wsapoll.c" -lws2_32 -static >>"$log" 2>&1; then
    tail -n 10 "$log" >&2
    echo "run.sh: building reference_wsapoll.exe failed" >&2
    exit 1
fi

# The .exe's row runs under Wine, in a prefix of the bench's own.
if ! "$root/tests/e2e/wine_prefix.sh" "$out/wineprefix" >>"$log" 2>&1; then
    tail -n 10 "$log" >&2
    echo "run.sh: could not make the Wine prefix $out/wineprefix" >&2
    exit 1
fi
status=0
python3 "$here/measure.py" $pass \
    --launcher "${native:-$out/native/zorvane-halvex}" \
    --plain "$out/native/bench/zorvane-halvex-plain" \
    --reference "$out/native/bench/halvex_bench_reference" \
    --exe "$out/windows/zorvane-halvex.exe" \
    --reference-wsapoll "$out/reference_wsapoll.exe" \
    --native-tree "$out/native" --windows-tree "$out/windows" \
    --assets "$out/assets" --wine-prefix "$out/wineprefix" || status=$?
"$root/tests/e2e/wine_prefix.sh" "$out/wineprefix" --stop >/dev/null 2>&1 || true
exit $status
