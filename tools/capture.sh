#!/bin/sh
# Regenerates assets/screenshot.png from the current page. Builds a launcher of its own in
# build/capture-bin (so that the page it serves is the one in assets/, whatever state the other
# build trees are in), then runs tools/capture.mjs with it. Arguments go to capture.mjs.
#
#   tools/capture.sh [--out FILE] [--work DIR]
#
# Needs cmake and a C++17 compiler, node with `npm ci` done, chromium, ffmpeg and imagemagick.
# After a new capture, rebuild the launchers so that they embed it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for tool in cmake node chromium ffmpeg convert; do
    command -v "$tool" >/dev/null 2>&1 || { echo "capture.sh: $tool not found on PATH" >&2; exit 1; }
done
[ -d node_modules/playwright-core ] || { echo "capture.sh: playwright-core is missing: run npm ci" >&2; exit 1; }

cmake -S . -B build/capture-bin -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF >/dev/null
cmake --build build/capture-bin --target zorvane-halvex >/dev/null

HALVEX_BINARY="$root/build/capture-bin/zorvane-halvex" exec node tools/capture.mjs "$@"
