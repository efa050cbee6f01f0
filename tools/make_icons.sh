#!/bin/sh
# Renders the icon drawing packaging/zorvane-halvex.svg into the committed renders:
#   packaging/icons/zorvane-halvex-N.png   the hicolor sizes, N = 16 24 32 48 64 128 256
#   packaging/zorvane-halvex.ico           the .exe's icon: 16 to 64 as bitmaps, 256 as PNG
#
#   tools/make_icons.sh           writes them
#   tools/make_icons.sh --check   renders into a scratch folder and fails unless the committed
#                                 renders are those bytes
#
# The same drawing and tools give the same bytes: rsvg-convert writes no time or text chunk, and
# icotool writes the images in the order given.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SVG=$ROOT/packaging/zorvane-halvex.svg
SIZES="16 24 32 48 64 128 256"
ICO_SIZES="16 24 32 48 64"

need() { # need TOOL DEBIAN-PACKAGE
    command -v "$1" >/dev/null 2>&1 && return
    echo "make_icons: $1 is missing: install Debian's $2" >&2
    exit 2
}
need rsvg-convert librsvg2-bin
need icotool icoutils

render() { # render DIR: the PNGs under DIR/icons, the .ico as DIR/zorvane-halvex.ico
    dir=$1
    mkdir -p "$dir/icons"
    for size in $SIZES; do
        rsvg-convert --width "$size" --height "$size" --format png \
            --output "$dir/icons/zorvane-halvex-$size.png" "$SVG"
    done
    set --
    for size in $ICO_SIZES; do
        set -- "$@" "$dir/icons/zorvane-halvex-$size.png"
    done
    # Windows reads a 256-pixel entry stored as PNG (--raw); the smaller ones stay bitmaps, which
    # every version of Explorer draws.
    icotool --create --output "$dir/zorvane-halvex.ico" "$@" \
        --raw="$dir/icons/zorvane-halvex-256.png"
}

case "${1:-}" in
"")
    render "$ROOT/packaging"
    ;;
--check)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    render "$scratch"
    stale=""
    for name in zorvane-halvex.ico $(for size in $SIZES; do echo "icons/zorvane-halvex-$size.png"; done); do
        cmp -s "$scratch/$name" "$ROOT/packaging/$name" || stale="$stale packaging/$name"
    done
    if [ -n "$stale" ]; then
        echo "make_icons: these renders differ from the drawing:$stale" >&2
        echo "make_icons: run tools/make_icons.sh and commit them" >&2
        exit 1
    fi
    echo "make_icons: the committed renders match packaging/zorvane-halvex.svg"
    ;;
*)
    echo "usage: tools/make_icons.sh [--check]" >&2
    exit 2
    ;;
esac
