#!/bin/sh
# Makes the private Wine prefix of the Wine suites once (later runs find it ready), and keeps
# its wineserver running, so that each start of the .exe costs a fraction of a second instead of
# seconds. `wine_prefix.sh PREFIX --stop` ends that wineserver.
set -eu
prefix=$(realpath -m "$1")
command -v wine >/dev/null 2>&1 || { echo "wine is missing: install Debian's wine64 (scripts/setup.sh)" >&2; exit 1; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ "${2:-}" = --stop ]; then
    wineserver -k 2>/dev/null || true
    exit 0
fi
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot --init 2>/dev/null
    wineserver --wait
fi
# The wineserver is detached from our streams (CTest waits for them to close). The first program
# of a new wineserver starts Wine's own services; that start has been seen to hang now and then,
# so one small program goes first, alone, and a hung start is retried with a fresh wineserver.
for attempt in 1 2 3; do
    # A wineserver that is already running, or still ending, does as well.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    if timeout 60 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1; then
        echo "wine prefix ready: $prefix"
        exit 0
    fi
    echo "wine: attempt $attempt to start a program in $prefix failed; restarting its wineserver" >&2
    wineserver -k 2>/dev/null || true
    sleep 1
done
echo "wine does not start programs in $prefix" >&2
exit 1
