#!/usr/bin/env bash
# Builds the Debian package from its source package as Debian would, in a fresh Debian 12 root,
# and checks what comes out:
#
#   scripts/debian-check.sh [--new] [--no-cross] [--dir DIR]
#
#   --new       make the base root anew with debootstrap (otherwise DIR/base.tar is reused)
#   --no-cross  leave out the cross builds (step 8)
#   --dir DIR   where the base root (base.tar), the root of the last check (root/) and the logs
#               live; default build/debian-check in the checkout
#
# The checkout's committed HEAD (git archive) is unpacked in a minimal root (debootstrap's
# minbase) that has nothing but build-essential, devscripts, debhelper and the source's declared
# Build-Depends (apt-get build-dep). There, in a clean environment:
#   1. dpkg-buildpackage -us -uc builds the source and binary packages, and its log shows the
#      unit suite built and run (ctest);
#   2. dpkg-buildpackage -us -uc -b again with DEB_BUILD_OPTIONS=nocheck, whose log shows no
#      unit suite, built or run, in a root without libgtest-dev;
#   3. lintian, installed only after the builds, reads the .changes: no E: or W: tag, and no
#      override;
#   4. hardening-check on the packaged launcher: PIE, stack protector, fortify, RELRO and
#      bind-now all "yes", and control-flow protection "no", since bookworm's start files lack
#      the IBT and SHSTK notes (what the README and debian/changelog say);
#   5. blhc finds Debian's hardening flags on every compile and link line of the build log;
#   6. packaging/deb-install-check.sh installs the .deb with apt, runs it and purges it;
#   7. autopkgtest runs debian/tests/ on this root (the null runner) with the .deb installed;
#   8. the cross builds, as a cross builder runs them: arm64 added to the root's architectures,
#      crossbuild-essential-arm64 with the C and C++ libraries for arm64 (libc6-dev and the
#      default compiler's libstdc++-N-dev, what a cross builder adds to build-essential) and the Build-Depends for arm64 (apt-get build-dep -aarm64
#      -Pcross), then dpkg-buildpackage -aarm64 -Pcross -B, and again with nocheck
#      (-Pcross,nocheck and DEB_BUILD_OPTIONS=nocheck); neither log shows the unit suite, and
#      each package's arm64 launcher prints its version under this machine's
#      qemu-aarch64-static (qemu-user-static, installed through apt-get when missing).
# Prints each step with its exit status and time; exits non-zero when any fails. Needs root,
# debootstrap (installed through apt-get when missing) and the network to the Debian mirror of
# this machine's apt sources; 2 to 3 minutes from an existing base, the cross builds included,
# not part of the test command.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/root_mounts.sh
. "$repo/scripts/root_mounts.sh"
dir=$repo/build/debian-check
new=0
cross=1
while [ $# -gt 0 ]; do
    case "$1" in
    --new) new=1 ;;
    --no-cross) cross=0 ;;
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
    root_release "$root"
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
root_network "$root"
root_mount "$root"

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

# The unit suite's ctest lines in a build log: what dh_auto_test printed of the one test.
# shellcheck disable=SC2317 # run through step
unit_suite_ran() {
    grep -E "^1/1 Test #1: unit_native \.+ +Passed" "$1" &&
        grep -F "100% tests passed, 0 tests failed out of 1" "$1"
}
step "the build log: the unit suite built and run" "$dir/unit.log" unit_suite_ran "$dir/build.log" ||
    true
# Without the test's own Build-Depends, as a nocheck builder has them (the build profile), in a
# copy of the source, so that the full build's .changes stays for lintian.
# shellcheck disable=SC2317 # run through step
nocheck_build() {
    in_root "apt-get purge -y -q libgtest-dev googletest >/dev/null 2>&1 || true
             rm -rf nocheck && mkdir nocheck && cp -a zorvane-halvex nocheck/
             cd nocheck/zorvane-halvex && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
                 dpkg-buildpackage -us -uc -b" >"$dir/build-nocheck.log" 2>&1 || return
    echo "dpkg-buildpackage -b with nocheck: built"
    if grep -E "halvex_unit|Test #1: unit_native|tests passed" "$dir/build-nocheck.log"; then
        echo "the unit suite was built or run under nocheck"
        return 1
    fi
    echo "no unit suite in the nocheck build's log"
}
step "DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b: no unit suite" "$dir/nocheck.log" \
    nocheck_build || true

version=$(in_root "dpkg-parsechangelog -l zorvane-halvex/debian/changelog -S Version")
arch=$(in_root "dpkg --print-architecture")
changes=zorvane-halvex_${version}_${arch}.changes
deb=$root$src/../zorvane-halvex_${version}_${arch}.deb

# shellcheck disable=SC2317 # run through step
lintian_tags() {
    local out status=0
    out=$(in_root "apt-get install -y -q --no-install-recommends lintian >/dev/null
                   lintian --display-info --pedantic --show-overrides $changes" 2>&1) || status=$?
    printf '%s\n' "$out"
    # With --show-overrides its exit status is 2 whenever it shows an override; the tags decide.
    [ "$status" -le 2 ] || return "$status"
    ! printf '%s\n' "$out" | grep -E '^[EWO]: '
}
step "lintian --pedantic $changes: no E:, W: or override" "$dir/lintian.log" lintian_tags || true
# Every protection "yes" but control-flow integrity, which is "no" (the start files lack it).
# shellcheck disable=SC2317 # run through step
hardening_as_said() {
    local out
    out=$(in_root "rm -rf unpacked && dpkg-deb -x zorvane-halvex_${version}_${arch}.deb unpacked
                   hardening-check unpacked/usr/bin/zorvane-halvex" 2>&1) || true
    printf '%s\n' "$out"
    printf '%s\n' "$out" | grep -q "^ Control flow integrity: no, not found!$" || return 1
    ! printf '%s\n' "$out" | grep -v "Control flow integrity" | grep -E "^ [^:]+: no"
}
step "hardening-check /usr/bin/zorvane-halvex: all but control flow" "$dir/hardening-check.log" \
    hardening_as_said || true
cp "$dir/build.log" "$root$src/../build.log"
# blhc fails on a log without a compile line it recognises, too.
step "blhc --all on the build log" "$dir/blhc.log" in_root "
    apt-get install -y -q --no-install-recommends blhc >/dev/null
    blhc --all build.log" || true
step "packaging/deb-install-check.sh" "$dir/install.log" \
    "$repo/packaging/deb-install-check.sh" "$root" "$deb" || true
# The null runner: the tests run on this root itself, with the package and their Depends installed
# (after the install check, which purges the package again).
step "autopkgtest (null runner) of debian/tests/" "$dir/autopkgtest.log" in_root "
    apt-get install -y -q --no-install-recommends autopkgtest >/dev/null
    autopkgtest --output-dir=autopkgtest-out zorvane-halvex_${version}_${arch}.deb \
        zorvane-halvex/ -- null" || true

# The cross builds come last: they add an architecture to the root.
cross_arch=arm64
cross_gnu=aarch64-linux-gnu
# shellcheck disable=SC2317 # run through step
cross_tools() {
    in_root "dpkg --add-architecture $cross_arch
             apt-get update -q
             gcc=\$(gcc -dumpversion)
             apt-get install -y -q --no-install-recommends crossbuild-essential-$cross_arch \
                 libc6-dev:$cross_arch libstdc++-\$gcc-dev:$cross_arch
             apt-get build-dep -y -q -a$cross_arch -Pcross ./zorvane-halvex"
}
# cross_build NAME PROFILES BUILD-OPTIONS: a binary-only cross build in a copy of the source, in
# NAME/; its log must show no unit suite, and its launcher must run under qemu.
# shellcheck disable=SC2317 # run through step
cross_build() {
    local name=$1 profiles=$2 options=$3 log=$dir/build-$1.log
    in_root "rm -rf $name && mkdir $name && cp -a zorvane-halvex $name/
             cd $name/zorvane-halvex && DEB_BUILD_OPTIONS='$options' \
                 dpkg-buildpackage -us -uc -B -a$cross_arch -P$profiles" >"$log" 2>&1 || {
        tail -n 40 "$log"
        echo "dpkg-buildpackage -a$cross_arch -P$profiles failed (log: $log)"
        return 1
    }
    echo "dpkg-buildpackage -a$cross_arch -P$profiles: built"
    if grep -E "halvex_unit|Test #1: unit_native|tests passed" "$log"; then
        echo "the unit suite was built or run in the cross build"
        return 1
    fi
    echo "no unit suite in the cross build's log"
    # The package's launcher, linked against the arm64 libraries installed beside the build
    # machine's, run by the emulator.
    cp "$qemu" "$root/tmp/qemu-$cross_gnu"
    in_root "rm -rf $name/unpacked && dpkg-deb -x $name/zorvane-halvex_${version}_$cross_arch.deb \
                 $name/unpacked
             dpkg-deb --field $name/zorvane-halvex_${version}_$cross_arch.deb Package Version \
                 Architecture Depends
             /tmp/qemu-$cross_gnu $name/unpacked/usr/bin/zorvane-halvex --version" || return
}
if [ "$cross" = 1 ]; then
    qemu=$(command -v qemu-aarch64-static || true)
    if [ -z "$qemu" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static >/dev/null
        qemu=$(command -v qemu-aarch64-static)
    fi
    if step "crossbuild-essential-$cross_arch, apt-get build-dep -a$cross_arch -Pcross" \
        "$dir/cross-tools.log" cross_tools; then
        step "dpkg-buildpackage -a$cross_arch -Pcross: no unit suite, runs" \
            "$dir/cross.log" cross_build cross cross "" || true
        step "dpkg-buildpackage -a$cross_arch -Pcross,nocheck (nocheck): runs" \
            "$dir/cross-nocheck.log" cross_build cross-nocheck cross,nocheck nocheck || true
    fi
fi
summary
