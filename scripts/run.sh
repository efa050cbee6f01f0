#!/bin/sh
# Builds the native launcher if needed and starts it; arguments go to the launcher.
# Its tree (build/run) is the launcher alone: the run packages suffice, with no test framework.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset run >/dev/null
cmake --build build/run --target zorvane-halvex >/dev/null
exec build/run/zorvane-halvex "$@"
