#!/bin/sh
# Makes the private Wine prefix of the Wine suites once (later runs find it ready), and keeps
# its wineserver running, so that each start of the .exe costs a fraction of a second instead of
# seconds. `wine_prefix.sh PREFIX --stop` ends that wineserver and every Wine process of PREFIX.
set -eu
prefix=$(realpath -m "$1")
command -v wine >/dev/null 2>&1 || { echo "wine is missing: install Debian's wine64 (scripts/setup.sh)" >&2; exit 1; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# The clients of PREFIX's wineserver (Wine's loader is their executable), this user's or, as
# root, anyone's; never a wineserver, which may be writing the prefix's registry.
wine_clients() {
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in */wineserver*) continue ;; */wine*) ;; *) continue ;; esac
        value=$(tr '\0' '\n' <"$p/environ" 2>/dev/null | sed -n 's/^WINEPREFIX=//p') || continue
        [ -n "$value" ] && [ "$(realpath -m "$value")" = "$prefix" ] && echo "${p#/proc/}"
    done
    return 0
}

if [ "${2:-}" = --stop ]; then
    wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true
    # A wineserver that ended abruptly leaves its clients behind, hung for good (Wine's services
    # among them, which the first program of a wineserver starts): -k no longer reaches them.
    left=$(wine_clients)
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        kill -KILL $left 2>/dev/null || true
    fi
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
