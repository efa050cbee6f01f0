#!/usr/bin/env bash
# Installs the .deb in a prepared Debian root the way a user would, and takes it away again:
#
#   packaging/deb-install-check.sh ROOT DEB
#
# ROOT is a Debian 12 root that apt works in (its /proc and /dev mounted, a resolver and apt
# sources copied in), as the fresh-machine check prepares one; DEB is the package file on this
# machine. In ROOT, in a clean environment: `apt-get install ./DEB` with its dependencies (and
# man-db, which a minimal root lacks, for the man page's check), then `zorvane-halvex --version`
# must print the package's version, `man -w zorvane-halvex` must find the page, the terminal
# emulator that apt chose from the Recommends must be xterm, and the desktop entry's command, run
# in it with a failing option under a display of its own (Xvfb, installed for it), must show the
# failure and hold the window open; after `apt-get purge zorvane-halvex` none of the package's
# files may be left. Prints each step with its exit status; exits non-zero when any fails. Needs
# root (chroot).
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: packaging/deb-install-check.sh ROOT DEB" >&2; exit 2; }
root=$(cd "$1" && pwd)
deb=$2
package=zorvane-halvex

die() {
    echo "deb-install-check: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (chroot)"
[ -x "$root/usr/bin/apt-get" ] || die "$root holds no Debian root with apt-get"
[ -f "$deb" ] || die "$deb is missing: build it with the release target"
version=$(dpkg-deb --field "$deb" Version) || die "$deb is no Debian package"
# The launcher's own version: the release's .deb adds ~static to it.
upstream=${version%~static}

# The package goes in under a name of its own, removed on every way out.
inside=/tmp/$(basename "$deb")
cp "$deb" "$root$inside"
trap 'rm -f "$root$inside" "$root/tmp/deb-install-check.log" "$root/tmp/terminal.log"' EXIT

in_root() { # in_root COMMAND...: runs COMMAND in ROOT with a clean environment
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive chroot "$root" "$@"
}

failed=0
step() { # step WHAT COMMAND...: runs one step, prints its outcome, remembers a failure
    local what=$1 status=0
    shift
    "$@" >"$root/tmp/deb-install-check.log" 2>&1 || status=$?
    echo "deb-install-check: $what: exit $status"
    # The whole story of a failure; of a success, its last lines.
    if [ "$status" -ne 0 ]; then
        sed 's/^/    /' "$root/tmp/deb-install-check.log" | tail -n 40
        failed=1
    else
        sed 's/^/    /' "$root/tmp/deb-install-check.log" | tail -n 2
    fi
    return "$status"
}

expect_version() {
    local line
    line=$(in_root "$package" --version) || return
    echo "$line"
    [[ "$line" == "halvex $upstream "* ]] || { echo "expected version $upstream"; return 1; }
}

expect_page() {
    local page
    page=$(in_root man -w "$package") || return
    echo "$page"
    [ "$page" = "/usr/share/man/man1/$package.1.gz" ] || { echo "not the package's page"; return 1; }
}

# apt installs what the package recommends: a terminal that a desktop can open the entry in,
# xterm rather than any other x-terminal-emulator.
expect_terminal() {
    local terminal owner
    terminal=$(in_root readlink -f /etc/alternatives/x-terminal-emulator) || return
    owner=$(in_root dpkg-query --search "$terminal") || return
    echo "x-terminal-emulator is $owner"
    # xterm's own programs (xterm, uxterm, lxterm), whichever the alternatives chose of them
    [ "${owner%%:*}" = xterm ] || { echo "apt chose ${owner%%:*}, not xterm"; return 1; }
}

# The desktop entry's command with an unknown option, in that terminal (which logs what it shows)
# under Xvfb: the terminal shows the launcher's message and stays open, held for a key.
expect_terminal_holds() {
    local command
    in_root apt-get install -y -q --no-install-recommends xvfb xauth >/dev/null || return
    command=$(in_root sed -n 's/^Exec=//p' /usr/share/applications/org.zorvane.halvex.desktop)
    echo "Exec=$command"
    # shellcheck disable=SC2016 # expanded by the shell in the root
    in_root xvfb-run -a sh -c '
        rm -f /tmp/terminal.log
        x-terminal-emulator -l -lf /tmp/terminal.log -e "$1" --bogus &
        terminal=$!
        for _ in $(seq 300); do
            grep -q "unknown option --bogus" /tmp/terminal.log 2>/dev/null && break
            kill -0 "$terminal" 2>/dev/null || break
            sleep 0.1
        done
        sleep 1
        status=0
        if kill -0 "$terminal" 2>/dev/null; then
            echo "the terminal is still open 1 s after the message"
        else
            echo "the terminal closed"
            status=1
        fi
        echo "it showed:"
        sed "s/^/    | /" /tmp/terminal.log
        grep -q "unknown option --bogus" /tmp/terminal.log || status=1
        kill "$terminal" 2>/dev/null
        wait "$terminal" 2>/dev/null
        exit "$status"' sh "$command"
}

purge_leaves_nothing() {
    local listed path left=()
    listed=$(in_root dpkg-query --listfiles "$package") || return
    in_root apt-get purge -y -q "$package" || return
    while IFS= read -r path; do
        # Shared folders (/usr/share/man, ...) stay when other packages use them.
        [ -n "$path" ] && [ ! -d "$root$path" ] && [ -e "$root$path" ] && left+=("$path")
    done <<<"$listed"
    [ -e "$root/usr/share/doc/$package" ] && left+=("/usr/share/doc/$package")
    if [ "${#left[@]}" -gt 0 ]; then
        printf 'left after the purge: %s\n' "${left[@]}"
        return 1
    fi
    if in_root dpkg-query --status "$package" >/dev/null 2>&1; then
        echo "dpkg still knows $package"
        return 1
    fi
}

step "apt-get update" in_root apt-get update -q || true
if step "apt-get install $inside" in_root apt-get install -y -q "$inside" man-db; then
    step "$package --version" expect_version || true
    step "man -w $package" expect_page || true
    if step "a terminal for the desktop entry (Recommends): xterm" expect_terminal; then
        step "the desktop entry's command in it holds a failure" expect_terminal_holds || true
    fi
    step "apt-get purge $package" purge_leaves_nothing || true
fi
[ "$failed" -eq 0 ] || die "the package did not install, run and go cleanly"
echo "deb-install-check: $package $version installs, runs, has its man page and purges cleanly"
