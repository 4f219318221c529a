#!/usr/bin/env bash
# Runs a command in private mount, network and process namespaces, so that the
# service and its tests can never touch the machine they run on, and every
# process started inside ends when the command ends:
#   - only a loopback interface, brought up;
#   - empty tmpfs over /mnt, /media and /tmp, with /mnt/hdd/tracks and /media/usb0 created;
#     the checkout, the build tree of the working directory and of every path argument
#     stay visible at their own paths when they lie under one of those (a clone in
#     /tmp works); one under /mnt/hdd or /media/usb0 is refused, since the tests
#     mount over those;
#   - stubs for shutdown, reboot, date, sync and quorvel-update first on PATH, and
#     bound over the real shutdown and reboot (and whatever they link to); every
#     call is appended to $QUORVEL_STUB_LOG (/tmp/quorvel-stubs/calls.log) as
#     one line: the command's name, then each argument in brackets.
# Usage: sandbox.sh COMMAND [ARGS...]
set -euo pipefail

if [[ "${QUORVEL_IN_SANDBOX:-}" != 1 ]]; then
    exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
        env QUORVEL_IN_SANDBOX=1 "$(readlink -f "$0")" "$@"
fi

# The build tree holding a path (the nearest folder with a CMakeCache.txt), or the
# path's own folder.
tree_of() {
    local dir=$1
    [[ -d $dir ]] || dir=$(dirname "$dir")
    local up=$dir
    while [[ $up != / ]]; do
        [[ -f $up/CMakeCache.txt ]] && { echo "$up"; return; }
        up=$(dirname "$up")
    done
    echo "$dir"
}

# What must stay visible under the folders the tmpfs mounts hide: the checkout, and
# the build trees of the working directory and of the path arguments.
wanted=("$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd -P)" "$(tree_of "$(pwd -P)")")
for arg in "$@"; do
    [[ $arg == /* && -e $arg ]] && wanted+=("$(tree_of "$(readlink -f "$arg")")")
done
hidden=()
for dir in "${wanted[@]}"; do
    case $dir/ in
        /mnt/hdd/* | /media/usb0/*)
            echo "sandbox.sh: $dir lies where the tests mount their disks; use a checkout and build tree outside /mnt/hdd and /media/usb0." >&2
            exit 2
            ;;
        /tmp/?* | /mnt/?* | /media/?*) hidden+=("$dir") ;;
    esac
done
# Each is held open here and bound back from that descriptor once the tmpfs is
# over it; one inside another comes back with it.
keep=() fds=()
for dir in "${hidden[@]}"; do
    outer=1
    for other in "${hidden[@]}"; do
        [[ $dir/ == "$other"/?* ]] && outer=0
    done
    for other in "${keep[@]}"; do
        [[ $dir == "$other" ]] && outer=0
    done
    ((outer)) || continue
    exec {fd}<"$dir"
    keep+=("$dir") fds+=("$fd")
done

ip link set lo up
mount -t tmpfs -o mode=0755 quorvel-mnt /mnt
mount -t tmpfs -o mode=0755 quorvel-media /media
mount -t tmpfs -o mode=1777 quorvel-tmp /tmp
mkdir -p /mnt/hdd/tracks /media/usb0
for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    mount --no-canonicalize --rbind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
    fd=${fds[$i]}
    exec {fd}<&-
done
cd "$PWD" 2>/dev/null || true

stubs=/tmp/quorvel-stubs
mkdir -p "$stubs"
export QUORVEL_STUB_LOG="$stubs/calls.log"
: >"$QUORVEL_STUB_LOG"
cat >"$stubs/stub" <<STUB
#!/bin/sh
# Stand-in for a system command: records the call and does nothing else.
line=\$(basename "\$0")
for arg in "\$@"; do line="\$line [\$arg]"; done
echo "\$line" >>"$QUORVEL_STUB_LOG"
exit 0
STUB
chmod 755 "$stubs/stub"
for cmd in shutdown reboot date sync quorvel-update systemctl; do
    ln -sf "$stubs/stub" "$stubs/$cmd"
done
# Whatever the real shutdown and reboot resolve to (systemctl on most systems)
# is covered too, for callers that use absolute paths.
for cmd in shutdown reboot; do
    for real in $(command -v "$cmd" 2>/dev/null) /sbin/$cmd /usr/sbin/$cmd; do
        [[ -e "$real" ]] || continue
        target=$(readlink -f "$real")
        mountpoint -q "$target" 2>/dev/null || mount --bind "$stubs/stub" "$target"
    done
done
export PATH="$stubs:$PATH"
export TMPDIR=/tmp

# This shell is the namespace's init: it runs the command as its child, passes
# Ctrl-C and termination on to it, and ends with its status (taking every
# other process of the namespace with it).
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
status=0
while :; do
    wait "$child" && status=0 || status=$?
    kill -0 "$child" 2>/dev/null || break
done
exit "$status"
