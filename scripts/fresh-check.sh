#!/usr/bin/env bash
# Proves the README's two set-up commands on a machine that has nothing installed: a minimal
# Debian 12 root made by debootstrap, the checkout's committed HEAD cloned into it, and the
# commands of the README's set-up block run there as written, in a clean environment.
#
#   scripts/fresh-check.sh [--new] [--run-only] [--user] [--cpus N] [--dir DIR]
#                          [--env NAME=VALUE]...
#
#   --new       make the base root anew with debootstrap (otherwise the one in DIR is reused)
#   --run-only  only the run command: build, serve, fetch / and /screenshot.png, compare
#               (otherwise the test command follows, and then the Linux release is built in
#               the clone and its .deb installed into the root and purged again)
#   --user      run the commands as an ordinary user with password-less sudo, as a Debian desktop's
#               first user, in that user's login environment (whose PATH lacks /usr/sbin); the
#               clone is in its home. Without it they run as root.
#   --cpus N    pin the whole check to N of this machine's CPUs, so that nproc in the root says N
#   --dir DIR   where the base root (base.tar) and the root of the last check (root/) live;
#               default build/fresh in the checkout
#   --env NAME=VALUE  adds a variable to the commands' otherwise clean environment (CI=true checks
#               the CI build, warnings as errors)
#
# Every check unpacks root/ anew from base.tar, a pristine minbase root, because the commands
# install packages into the root they run in. root/ stays after the check for a look inside; the
# next check replaces it. Needs root, debootstrap (installed through apt-get when missing) and the
# network to the Debian mirror that this machine's apt sources name; not part of the test command.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/root_mounts.sh
. "$repo/scripts/root_mounts.sh"
dir=$repo/build/fresh
new=0
run_only=0
as_user=0
cpus=""
extra_env=()
while [ $# -gt 0 ]; do
    case "$1" in
    --new) new=1 ;;
    --run-only) run_only=1 ;;
    --user) as_user=1 ;;
    --cpus)
        [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "fresh-check: --cpus takes a number of CPUs" >&2; exit 2; }
        cpus=$2
        shift
        ;;
    --dir)
        [ $# -ge 2 ] || { echo "fresh-check: --dir takes a directory" >&2; exit 2; }
        dir=$2
        shift
        ;;
    --dir=*) dir=${1#--dir=} ;;
    --env)
        [[ "${2:-}" == [A-Za-z_]*=* ]] || { echo "fresh-check: --env takes NAME=VALUE" >&2; exit 2; }
        extra_env+=("$2")
        shift
        ;;
    -h | --help)
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
        exit 0
        ;;
    *) echo "fresh-check: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done

die() {
    echo "fresh-check: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
for tool in git tar curl chroot findmnt flock; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing on this machine"
done

# The first N CPUs this check may use; every process it starts inherits the mask, nproc included.
cpu_note=""
if [ -n "$cpus" ]; then
    command -v taskset >/dev/null 2>&1 || die "taskset is missing on this machine (util-linux)"
    allowed=()
    IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
    for r in "${ranges[@]}"; do
        for ((c = ${r%-*}; c <= ${r#*-}; c++)); do allowed+=("$c"); done
    done
    [ "$cpus" -le "${#allowed[@]}" ] || die "--cpus $cpus: this machine lets the check use ${#allowed[@]}"
    cpu_list=$(IFS=,; echo "${allowed[*]:0:$cpus}")
    taskset -pc "$cpu_list" $$ >/dev/null
    cpu_note=", on $cpus CPUs ($cpu_list)"
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
base=$dir/base.tar
# The user a Debian desktop's installer makes first: in the group sudo, here without a password.
user=desktop
if [ "$as_user" = 1 ]; then
    project=/home/$user/zorvane-halvex
else
    project=/root/zorvane-halvex
fi

# One check at a time per directory: a second one would unpack over the first one's mounts.
exec 9>"$dir/lock"
flock -n 9 || die "another check is using $dir"

# The README's set-up block names the two commands: the first runs the launcher, the second the
# tests. The check runs what the README says, not a copy of it.
mapfile -t readme_commands < <(awk '
    /^## Set-up/ { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && /^```/ { if (in_block) exit; in_block = 1; next }
    in_block && NF { sub(/[ \t]*#.*/, ""); if ($0 != "") print }
' "$repo/README.md")
[ "${#readme_commands[@]}" -eq 2 ] ||
    die "README.md's set-up block should hold two commands, the run and the test command; found ${#readme_commands[@]}"
run_command=${readme_commands[0]}
test_command=${readme_commands[1]}

sha=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    echo "fresh-check: the working tree has uncommitted changes; the check uses the committed HEAD"
fi

# The mirror is the one this machine's own apt sources name for Debian's main archive.
mirror_of_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            BEGIN { IGNORECASE = 1 }
            /^[ \t]*$/ { if (uris != "" && deb && suite) { print uris; exit } uris = ""; deb = 0; suite = 0; next }
            /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
            /^URIs:/ { uris = $2 }
            /^Suites:/ { suite = ($0 ~ /[ \t]bookworm([ \t]|$)/) }
            /^Enabled:[ \t]*no/ { deb = 0 }
            END { if (uris != "" && deb && suite) print uris }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == "bookworm") print $i }' "$f"
    done
}
mirror=$(mirror_of_sources | head -n 1)
[ -n "$mirror" ] || die "no Debian 12 (bookworm) mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/"

# Everything left in the root is ended and unmounted on every way out, so that nothing of the
# host stays reachable through it.
release_root() { # release_root [DIR]: ends what runs in DIR (default the root), unmounts it
    root_release "${1:-$root}"
}
server_pid=""
# shellcheck disable=SC2317 # run by the trap
on_exit() {
    local status=$?
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    release_root "$dir/base.new" || status=1
    release_root || status=1
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

results=()
failed=0
record() { # record COMMAND STATUS SECONDS [NOTE]
    local line
    line=$(printf '%-48s exit %-3s %4ss%s' "$1" "$2" "$3" "${4:+  ($4)}")
    results+=("$line")
    echo "== $line"
    [ "$2" = 0 ] || failed=1
}

# The base root: debootstrap's minbase, kept as a tarball so that each check starts from it.
if [ "$new" = 1 ] || [ ! -f "$base" ]; then
    if ! command -v debootstrap >/dev/null 2>&1; then
        echo "== installing debootstrap"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null 2>&1 || {
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
        }
    fi
    release_root "$dir/base.new"
    rm -rf --one-file-system "$dir/base.new" "$base"
    echo "== debootstrap --variant=minbase bookworm (from this machine's mirror)"
    start=$SECONDS
    status=0
    debootstrap --variant=minbase bookworm "$dir/base.new" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
        status=$?
    if [ "$status" != 0 ]; then
        tail -n 30 "$dir/debootstrap.log"
        record "debootstrap --variant=minbase bookworm" "$status" $((SECONDS - start))
        exit 1
    fi
    tar -C "$dir/base.new" --numeric-owner -cf "$base.new" .
    mv "$base.new" "$base"
    rm -rf --one-file-system "$dir/base.new"
    record "debootstrap --variant=minbase bookworm" 0 $((SECONDS - start))
fi

# A fresh root from the pristine base.
release_root
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xpf "$base"
# debootstrap leaves the packages it installed in apt's cache; they are not the commands' downloads.
rm -f "$root"/var/cache/apt/archives/*.deb

# What the root needs from this machine to reach the network: its resolver and its apt sources,
# with the options it reaches the mirror by. Nothing else of the host goes in.
root_network "$root"

# Behind an intercepting proxy, the npm registry's certificate verifies only with this machine's
# own authorities: those go in as extra ones (verification stays on). Probed without them.
extra_ca=""
registry=$(npm config get registry 2>/dev/null || true)
if [ -n "$registry" ] && command -v node >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    if ! env -u NODE_EXTRA_CA_CERTS node -e '
        require("https").get(process.argv[1], (r) => { r.resume(); process.exit(0); })
            .on("error", (e) => process.exit(/CERT|ISSUER|SELF_SIGNED/.test(e.code || "") ? 3 : 0));
        ' "$registry" 2>/dev/null; then
        bundle=/etc/ssl/certs/ca-certificates.crt
        [ -f "$bundle" ] || die "the registry's certificate needs this machine's authorities, and $bundle is missing"
        mkdir -p "$root/etc/ssl"
        cp "$bundle" "$root/etc/ssl/host-authorities.crt"
        extra_ca=/etc/ssl/host-authorities.crt
        echo "== npm's registry verifies only with this machine's authorities: passed in as NODE_EXTRA_CA_CERTS"
    fi
fi

root_mount "$root"

# A clean environment: no variable of this machine's goes in, CI's included.
clean_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    LANG=C.UTF-8 TERM=dumb)
[ -z "$extra_ca" ] || clean_env+=("NODE_EXTRA_CA_CERTS=$extra_ca")
clean_env+=("${extra_env[@]}")

# As a desktop's first user: sudo installed, the user in its group and allowed without a
# password, since nobody is there to type one, and the host's name in /etc/hosts, as the installer
# writes it, for sudo to resolve.
if [ "$as_user" = 1 ]; then
    echo "== user $user with password-less sudo"
    start=$SECONDS
    status=0
    env -i "${clean_env[@]}" DEBIAN_FRONTEND=noninteractive chroot "$root" /bin/sh -ec "
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends sudo >/dev/null
        apt-get clean
        useradd --create-home --shell /bin/bash --groups sudo $user
        echo '$user ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user
        chmod 0440 /etc/sudoers.d/$user
        visudo -cq
        grep -qw \"\$(uname -n)\" /etc/hosts || echo \"127.0.1.1 \$(uname -n)\" >>/etc/hosts
    " >"$dir/user.log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        tail -n 30 "$dir/user.log"
        record "user $user with password-less sudo" "$status" $((SECONDS - start))
        exit 1
    fi
fi

# The committed HEAD, as a clone of its own, owned by whoever runs the commands.
git init -q "$root$project"
git -C "$root$project" fetch -q "$repo" "$sha"
git -C "$root$project" checkout -q -B main "$sha"
echo "== checkout $(git -C "$root$project" log -1 --format='%h %s') in $project"
[ "$as_user" = 0 ] || chroot "$root" chown -R "$user:$user" "$project"

# in_root COMMAND... runs a shell command line in the clone: as root under the clean environment,
# or with --user through runuser's login shell for the user, which takes PATH and HOME from the
# user's login (Debian's /etc/profile and ~/.profile) and keeps only the named clean variables.
if [ "$as_user" = 1 ]; then
    kept=$(printf '%s\n' "${clean_env[@]}" | sed 's/=.*//' | grep -vx -e PATH -e HOME | paste -sd,)
    in_root=(env -i "${clean_env[@]}" chroot "$root" runuser -l "$user" -w "$kept" -c)
    who="as $user, a user with password-less sudo, in a login shell"
else
    in_root=(env -i "${clean_env[@]}" chroot "$root" /bin/sh -c)
    who="as root"
fi

# What a command left running in the root once it has returned: every process of the user who
# ran it (root's every one, when that is root), and every root process whose program no package
# installed, such as a launcher that sudo started, or one from the clone's build. The other root
# processes of a run as a user are the services that installing a package starts as on any
# Debian. A process gets a few seconds to end first: a wineserver lingers a moment after its
# last client, a browser's helpers after the browser. Each one is printed, then ended, so that
# the next command starts without it; left_after's status is the number it found (at most 1).
run_uid=0
[ "$as_user" = 0 ] || run_uid=$(chroot "$root" id -u "$user")
packaged() { # packaged PROGRAM: whether PROGRAM, as the root names it, is where packages install
    case "$1" in
    /usr/local/*) return 1 ;;
    /usr/* | /bin/* | /sbin/* | /lib/* | /lib64/*) return 0 ;;
    *) return 1 ;;
    esac
}
left_running() { # prints the PIDs of what left_after counts
    local pid uid program
    for pid in $(root_processes "$root"); do
        uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
        [ -n "$uid" ] || continue
        program=$(readlink "/proc/$pid/exe" 2>/dev/null) || program=""
        program=${program#"$root"}
        if [ "$uid" = "$run_uid" ] || { [ "$uid" = 0 ] && ! packaged "$program"; }; then
            echo "$pid"
        fi
    done
}
left_note=""
left_after() { # left_after COMMAND: sets left_note; fails if COMMAND left a process running
    local pids pid until=$((SECONDS + 10)) line uid ppid etime args
    while pids=$(left_running) && [ -n "$pids" ] && [ "$SECONDS" -lt "$until" ]; do
        sleep 1
    done
    if [ -z "$pids" ]; then
        left_note="nothing left running"
        return 0
    fi
    echo "fresh-check: still running after $1:" >&2
    for pid in $pids; do
        read -r _ uid ppid etime args < <(ps -o pid=,uid=,ppid=,etime=,args= -p "$pid") || continue
        line="pid $pid, uid $uid, parent $ppid, for $etime: $args"
        echo "  $line [$(readlink "/proc/$pid/exe" 2>/dev/null | sed "s|^$root||")]" >&2
        left_lines+=("  left after $1: $line")
    done
    left_note="$(wc -w <<<"$pids") process(es) left running"
    # shellcheck disable=SC2086
    root_end_processes "$root" $pids
    return 1
}
left_lines=()

# What the commands fetched and installed: the packages apt downloaded, and the growth of the
# root outside the clone and apt's cache.
base_mib=$(du -sxm --exclude="$root$project" --exclude="$root/var/cache/apt" "$root" | cut -f1)
footprint() {
    local fetched grown
    fetched=$(du -sm "$root/var/cache/apt/archives" 2>/dev/null | cut -f1)
    grown=$(du -sxm --exclude="$root$project" --exclude="$root/var/cache/apt" "$root" | cut -f1)
    echo "$fetched MiB of packages fetched, $((grown - base_mib)) MiB installed"
}

# The run command, on a free loopback port, until it serves; then the page and the picture must
# be the asset files byte for byte. The port lies below the kernel's range for outgoing
# connections, whose sockets the probe cannot see and which would make the bind fail.
read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral=32768
[ "$ephemeral" -gt 12000 ] || ephemeral=32768
port=""
for _ in $(seq 50); do
    candidate=$((10000 + RANDOM % (ephemeral - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || die "no free loopback port found"
served_command="$run_command --no-open --port $port"
echo "== $served_command"
start=$SECONDS
# Each step execs the next, so that this is the launcher's process once it serves; with --user it
# is runuser's, which stays the launcher's parent and passes a signal on to it.
"${in_root[@]}" "cd $project && exec $served_command" >"$dir/run.log" 2>&1 &
server_pid=$!
status=""
note=""
while :; do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        wait "$server_pid" && status=0 || status=$?
        note="ended before serving"
        break
    fi
    if [ $((SECONDS - start)) -gt 1200 ]; then
        status=124
        note="not serving after 20 minutes"
        break
    fi
    sleep 1
done
elapsed=$((SECONDS - start))
if [ -z "$status" ]; then
    status=0
    for path in / /screenshot.png; do
        asset=assets/index.html
        [ "$path" = / ] || asset=assets$path
        if ! curl -fsS -o "$dir/fetched" "http://127.0.0.1:$port$path"; then
            status=1
            note="${note:+$note; }GET $path failed"
        elif ! cmp -s "$dir/fetched" "$root$project/$asset"; then
            status=1
            note="${note:+$note; }GET $path differs from $asset"
        else
            note="${note:+$note; }GET $path = $asset"
        fi
    done
    rm -f "$dir/fetched"
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    note="$note; stopped"
fi
server_pid=""
[ "$status" = 0 ] || tail -n 30 "$dir/run.log"
left_after "$run_command" || failed=1
record "$served_command" "$status" "$elapsed" "$note; $(footprint); $left_note"

if [ "$run_only" = 0 ]; then
    echo "== $test_command (output in $dir/test.log)"
    start=$SECONDS
    set +e
    "${in_root[@]}" "cd $project && exec $test_command" </dev/null 2>&1 | tee "$dir/test.log"
    status=${PIPESTATUS[0]}
    set -e
    elapsed=$((SECONDS - start))
    left_after "$test_command" || failed=1
    record "$test_command" "$status" "$elapsed" "in all $(footprint); $left_note"

    # The Linux package from the tree the test command built, installed with its dependencies
    # and purged again, as a user of this Debian would.
    if [ "$status" = 0 ]; then
        release="cmake --build build/native --target release"
        echo "== $release"
        start=$SECONDS
        set +e
        "${in_root[@]}" "cd $project && exec $release" </dev/null >"$dir/release.log" 2>&1
        status=$?
        set -e
        elapsed=$((SECONDS - start))
        [ "$status" = 0 ] || tail -n 30 "$dir/release.log"
        left_after "$release" || failed=1
        record "$release" "$status" "$elapsed" "$left_note"
        debs=("$root$project"/build/native/release/zorvane-halvex_*_amd64.deb)
        if [ "$status" = 0 ] && [ -f "${debs[0]}" ]; then
            echo "== packaging/deb-install-check.sh (output in $dir/deb.log)"
            start=$SECONDS
            set +e
            "$repo/packaging/deb-install-check.sh" "$root" "${debs[0]}" 2>&1 | tee "$dir/deb.log"
            status=${PIPESTATUS[0]}
            set -e
            record "apt-get install ./$(basename "${debs[0]}"), then purge" "$status" \
                $((SECONDS - start))
        fi
    fi
fi

release_root || failed=1
echo
echo "fresh-check of $(git -C "$repo" rev-parse --short "$sha") in $root, $who$cpu_note:"
printf '  %s\n' "${results[@]}" "${left_lines[@]}"
if [ "$failed" = 0 ]; then
    echo "fresh-check: passed"
else
    echo "fresh-check: FAILED"
fi
exit "$failed"
