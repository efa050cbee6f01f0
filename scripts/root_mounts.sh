# shellcheck shell=bash
# Sourced by scripts/debian-check.sh and scripts/fresh-check.sh: a root that a check chroots
# into, given what it needs of this machine (the kernel's /proc and /sys, a /dev of its own, the
# resolver and apt's sources), and released again: what runs in it ended, its mounts undone.

root_processes() { # root_processes TOP: the PIDs of the processes whose root is TOP or under it
    local p link
    for p in /proc/[0-9]*; do
        link=$(readlink "$p/root" 2>/dev/null) || continue
        case "$link" in "$1" | "$1"/*) echo "${p#/proc/}" ;; esac
    done
}

root_mounts() { # root_mounts TOP: the mount points at TOP or under it, the deepest first
    findmnt -rn -o TARGET | awk -v top="$1" '$0 == top || index($0, top "/") == 1' | sort -r
}

root_end_processes() { # root_end_processes TOP PID...: ends those of PIDS that still run in TOP
    local top=$1 pids
    shift
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    sleep 1
    # Only those still in the root: a number that came free may have gone to a process outside.
    pids=$(root_processes "$top" | grep -Fx -f <(printf '%s\n' "$@") || true)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    sleep 0.2
}

root_release() { # root_release TOP: ends what runs in TOP and unmounts it; fails if a mount stays
    local top=$1 m
    # shellcheck disable=SC2046
    root_end_processes "$top" $(root_processes "$top")
    for m in $(root_mounts "$top"); do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    if [ -n "$(root_mounts "$top")" ]; then
        echo "still mounted under $top:" >&2
        root_mounts "$top" >&2
        return 1
    fi
}

root_network() { # root_network TOP: this machine's resolver and apt sources, with its Acquire options
    local f
    cp -L /etc/resolv.conf "$1/etc/resolv.conf"
    rm -f "$1/etc/apt/sources.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && cp "$f" "$1$f"
    done
    for f in /etc/apt/apt.conf.d/*; do
        [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && cp "$f" "$1$f"
    done
    return 0
}

root_mount() { # root_mount TOP: /proc and /sys as the kernel's, /dev as a small tree of its own
    local top=$1 node
    mount -t proc proc "$top/proc"
    mount --rbind /sys "$top/sys"
    mount --make-rslave "$top/sys"
    # Its own tmpfs, so that removing the root while a check runs never reaches the host's nodes.
    mount -t tmpfs -o mode=755,nosuid dev "$top/dev"
    for node in null zero full random urandom tty; do
        touch "$top/dev/$node"
        mount --bind "/dev/$node" "$top/dev/$node"
    done
    mkdir -p "$top/dev/pts" "$top/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$top/dev/pts"
    ln -s pts/ptmx "$top/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$top/dev/shm"
    ln -s /proc/self/fd "$top/dev/fd"
    ln -s /proc/self/fd/0 "$top/dev/stdin"
    ln -s /proc/self/fd/1 "$top/dev/stdout"
    ln -s /proc/self/fd/2 "$top/dev/stderr"
}
