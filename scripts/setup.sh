#!/bin/sh
# Installs the Debian packages that are missing for a purpose:
#   setup.sh run    what the native build needs
#   setup.sh test   everything: the native, Windows, aarch64 and riscv64 builds, Wine, qemu-user,
#                   Chromium and Firefox, the hardening tools, the benchmarks
# Works as root or through sudo; otherwise it names what is missing and fails. First it refuses a
# tree that another user built, which this one could not write.
set -eu

run_packages="cmake make g++ libc6-dev xdg-utils"
test_packages="$run_packages git googletest libgtest-dev python3 python3-pefile procps
    strace lynx w3m
    g++-mingw-w64-x86-64 wine wine64
    g++-aarch64-linux-gnu g++-riscv64-linux-gnu qemu-user-static
    chromium firefox-esr ffmpeg imagemagick zopfli
    clang-14 clang-format-14 libclang-rt-14-dev cppcheck clang-tidy
    wrk nginx-light iproute2 util-linux acl e2fsprogs
    lintian desktop-file-utils bash-completion fish zsh groff-base librsvg2-bin icoutils
    appstream libglib2.0-bin build-essential dpkg-dev debhelper ninja-build devscripts blhc"

case "${1:-test}" in
run) wanted=$run_packages ;;
test) wanted=$test_packages ;;
*) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

# A tree that root built (through sudo, say) leaves files this user cannot write, and Wine refuses
# a prefix (in build/) that another user owns. Said here, before anything fails deep in a build or
# a suite. DIR:all checks all of DIR, DIR alone only DIR itself; build/fresh, the fresh-machine
# check's root with its own users, is not one of the commands' trees.
case "${1:-test}" in
run) trees="build build/run:all" ;;
*) trees="build:all node_modules:all" ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
me=$(id -un)
for t in $trees; do
    d=${t%:all}
    depth=""
    [ "$d" != "$t" ] || depth="-maxdepth 0"
    [ -e "$top/$d" ] || continue
    # shellcheck disable=SC2086
    foreign=$(find "$top/$d" $depth -path "$top/build/fresh" -prune -o ! -user "$(id -u)" -print -quit \
        2>/dev/null || true)
    [ -n "$foreign" ] || continue
    owner=$(stat -c %U "$foreign")
    top_dir=${d%%/*}
    echo "setup.sh: ${foreign#"$top"/} is owned by $owner, not by $me: a run as $owner left it." >&2
    echo "  Remove $top_dir/ (sudo rm -rf $top/$top_dir) or take it over" \
        "(sudo chown -R $me: $top/$top_dir), then run this again." >&2
    exit 1
done

missing=""
for p in $wanted; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing="$missing $p"
done
# Node.js may come from elsewhere with npm inside; only a missing command asks for Debian's.
if [ "${1:-test}" = test ]; then
    command -v node >/dev/null 2>&1 || missing="$missing nodejs"
    command -v npm >/dev/null 2>&1 || missing="$missing npm"
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "missing Debian packages:$missing" >&2
    echo "install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "installing:$missing"
$as_root apt-get update -qq
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
