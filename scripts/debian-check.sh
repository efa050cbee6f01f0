#!/usr/bin/env bash
# Builds the Debian package from its source package as Debian would, in a fresh Debian 12 root,
# and checks what comes out:
#
#   scripts/debian-check.sh [--new] [--dir DIR]
#
#   --new       make the base root anew with debootstrap (otherwise DIR/base.tar is reused)
#   --dir DIR   where the base root (base.tar), the root of the last check (root/) and the logs
#               live; default build/debian-check in the checkout
#
# The checkout's committed HEAD (git archive) is unpacked in a minimal root (debootstrap's
# minbase) that has nothing but build-essential, devscripts, debhelper and the source's declared
# Build-Depends (apt-get build-dep). There, in a clean environment:
#   1. dpkg-buildpackage -us -uc builds the source and binary packages;
#   2. lintian, installed only after the build, reads the .changes: no E: or W: tag;
#   3. hardening-check passes on the packaged launcher (PIE, stack protector, fortify, RELRO,
#      bind-now; control-flow protection is not asked, since bookworm's start files lack it);
#   4. blhc finds Debian's hardening flags on every compile and link line of the build log;
#   5. packaging/deb-install-check.sh installs the .deb with apt, runs it and purges it.
# Prints each step with its exit status and time; exits non-zero when any fails. Needs root,
# debootstrap (installed through apt-get when missing) and the network to the Debian mirror of
# this machine's apt sources; about 2 minutes from an existing base, not part of the test command.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$repo/build/debian-check
new=0
while [ $# -gt 0 ]; do
    case "$1" in
    --new) new=1 ;;
    --dir)
        [ $# -ge 2 ] || { echo "debian-check: --dir takes a directory" >&2; exit 2; }
        dir=$2
        shift
        ;;
    *)
        awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
        exit 2
        ;;
    esac
    shift
done

die() {
    echo "debian-check: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts)"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
base=$dir/base.tar
src=/build/zorvane-halvex
exec 9>"$dir/lock"
flock -n 9 || die "another check is using $dir"

# What runs in the root is ended and its mounts are undone on every way out.
release_root() {
    local p link pids=() m
    for p in /proc/[0-9]*; do
        link=$(readlink "$p/root" 2>/dev/null) || continue
        case "$link" in "$root" | "$root"/*) pids+=("${p#/proc/}") ;; esac
    done
    [ "${#pids[@]}" -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
    for m in $(findmnt -rn -o TARGET | awk -v top="$root" 'index($0, top "/") == 1' | sort -r); do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}
trap release_root EXIT

results=()
failed=0
step() { # step WHAT LOG COMMAND...: runs one step into LOG, prints and records its outcome
    local what=$1 log=$2 start=$SECONDS status=0
    shift 2
    echo "== $what (log: $log)"
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        tail -n 30 "$log" | sed 's/^/    /'
        failed=1
    fi
    results+=("$(printf '%-58s exit %-3s %4ss' "$what" "$status" $((SECONDS - start)))")
    return "$status"
}
summary() {
    echo
    echo "debian-check of $(git -C "$repo" rev-parse --short HEAD) in $root:"
    printf '  %s\n' "${results[@]}"
    if [ "$failed" = 0 ]; then echo "debian-check: passed"; else echo "debian-check: FAILED"; fi
    exit "$failed"
}

in_root() { # in_root SHELL-COMMAND: runs it in the source folder under a clean environment
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
        DEBIAN_FRONTEND=noninteractive chroot "$root" /bin/sh -ec "cd $src/.. && $1"
}

if [ "$new" = 1 ] || [ ! -f "$base" ]; then
    command -v debootstrap >/dev/null 2>&1 ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    # The mirror is the one this machine's apt sources name for bookworm's main archive.
    mirror=$(apt-get indextargets --format '$(SITE) $(CODENAME) $(COMPONENT)' 2>/dev/null |
        awk '$2 == "bookworm" && $3 == "main" { print $1; exit }')
    [ -n "$mirror" ] || die "no Debian 12 (bookworm) main archive in this machine's apt sources"
    rm -rf --one-file-system "$dir/base.new"
    step "debootstrap --variant=minbase bookworm $mirror" "$dir/debootstrap.log" \
        debootstrap --variant=minbase bookworm "$dir/base.new" "$mirror" || summary
    tar -C "$dir/base.new" --numeric-owner -cf "$base.new" .
    mv "$base.new" "$base"
    rm -rf --one-file-system "$dir/base.new"
fi

release_root
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xpf "$base"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$root$f"
done
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"

mkdir -p "$root$src"
git -C "$repo" archive HEAD | tar -x -C "$root$src"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
    echo "debian-check: the working tree has uncommitted changes; the check builds the committed HEAD"

step "apt-get install build-essential devscripts debhelper" "$dir/tools.log" in_root "
    apt-get update -q
    apt-get install -y -q --no-install-recommends build-essential devscripts debhelper" &&
    step "apt-get build-dep (the declared Build-Depends)" "$dir/build-dep.log" \
        in_root "apt-get build-dep -y -q ./zorvane-halvex" &&
    step "dpkg-buildpackage -us -uc" "$dir/build.log" \
        in_root "cd zorvane-halvex && dpkg-buildpackage -us -uc" || summary

version=$(in_root "dpkg-parsechangelog -l zorvane-halvex/debian/changelog -S Version")
arch=$(in_root "dpkg --print-architecture")
changes=zorvane-halvex_${version}_${arch}.changes
deb=$root$src/../zorvane-halvex_${version}_${arch}.deb

lintian_tags() {
    local out status=0
    out=$(in_root "apt-get install -y -q --no-install-recommends lintian >/dev/null
                   lintian --display-info --pedantic --show-overrides $changes" 2>&1) || status=$?
    printf '%s\n' "$out"
    # With --show-overrides its exit status is 2 whenever it shows an override; the tags decide.
    [ "$status" -le 2 ] || return "$status"
    ! printf '%s\n' "$out" | grep -E '^[EW]: '
}
step "lintian --pedantic $changes: no E: or W:" "$dir/lintian.log" lintian_tags || true
step "hardening-check /usr/bin/zorvane-halvex of the .deb" "$dir/hardening-check.log" in_root "
    rm -rf unpacked && dpkg-deb -x zorvane-halvex_${version}_${arch}.deb unpacked
    hardening-check --nocfprotection unpacked/usr/bin/zorvane-halvex" || true
cp "$dir/build.log" "$root$src/../build.log"
# blhc fails on a log without a compile line it recognises, too.
step "blhc --all on the build log" "$dir/blhc.log" in_root "
    apt-get install -y -q --no-install-recommends blhc >/dev/null
    blhc --all build.log" || true
step "packaging/deb-install-check.sh" "$dir/install.log" \
    "$repo/packaging/deb-install-check.sh" "$root" "$deb" || true
summary
