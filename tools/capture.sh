#!/bin/sh
# Regenerates assets/screenshot.png from the current page. Builds a launcher of its own in
# build/capture-bin (so that the page it serves is the one in assets/, whatever state the other
# build trees are in), then runs tools/capture.mjs with it. Arguments go to capture.mjs.
#
#   tools/capture.sh [--out FILE] [--work DIR]
#
# Needs cmake and a C++17 compiler, node with `npm ci` done, chromium, ffmpeg, imagemagick and
# zopfli. The last step recompresses the capture with zopflipng (about two minutes), which keeps
# the pixels and only the IHDR, IDAT and IEND chunks; the smaller file is kept only when it is
# still 8-bit RGB with the same pixels. After a new capture, rebuild the launchers so that they
# embed it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for tool in cmake node chromium ffmpeg convert compare zopflipng; do
    command -v "$tool" >/dev/null 2>&1 || { echo "capture.sh: $tool not found on PATH" >&2; exit 1; }
done
[ -d node_modules/playwright-core ] || { echo "capture.sh: playwright-core is missing: run npm ci" >&2; exit 1; }

cmake -S . -B build/capture-bin -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF >/dev/null
cmake --build build/capture-bin --target zorvane-halvex >/dev/null

out=assets/screenshot.png
previous=""
for arg in "$@"; do
    [ "$previous" = --out ] && out=$arg
    previous=$arg
done

HALVEX_BINARY="$root/build/capture-bin/zorvane-halvex" node tools/capture.mjs "$@"

smaller="$out.zopfli.png"
rm -f "$smaller" # zopflipng keeps an existing output that is smaller than its own
zopflipng -y "$out" "$smaller" >/dev/null
# Bit depth and colour type, the IHDR's 9th and 10th bytes: zopflipng may choose another.
format=$(od -An -tu1 -j24 -N2 "$smaller" | tr -s ' ')
differing=$(compare -metric AE "$out" "$smaller" null: 2>&1 || true)
if [ "$format" != " 8 2" ] || [ "$differing" != 0 ]; then
    echo "capture.sh: zopflipng's file is not 8-bit RGB with the same pixels (bit depth and colour type$format, $differing pixels differ); keeping the capture as it is" >&2
    rm -f "$smaller"
    exit 1
fi
echo "zopflipng: $(wc -c <"$out") to $(wc -c <"$smaller") bytes"
mv "$smaller" "$out"
