#!/bin/sh
# Builds the native launcher if needed and starts it; arguments go to the launcher.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset native >/dev/null
cmake --build build/native --target zorvane-halvex >/dev/null
exec build/native/zorvane-halvex "$@"
