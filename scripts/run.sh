#!/usr/bin/env bash
# Builds the service, the client and the virtual interface and runs them
# inside the sandbox (tests/e2e/sandbox.sh), on the virtual interface with a
# sine on every input, so that the service's shell commands, paths and ports
# stay away from this machine:
#   scripts/run.sh            the service in the background and quorvel-ctl watch
#                             in the foreground (live meters, modes, media list);
#                             Ctrl-C ends both. The service's output goes to
#                             build/quorvel-run.log. The control page is forwarded
#                             to http://localhost:8080/ (QUORVEL_WEB_PORT).
#   scripts/run.sh --service  the service alone in the foreground; Ctrl-C ends it.
#   scripts/run.sh --tour [--plain]
#                             a guided tour: arm, record, stop, play back, seek,
#                             and the file player on a WAV and an MP3 on the
#                             stick, each step in one line and in the watch view
#                             (--plain, or no terminal: a status line instead).
#   scripts/run.sh ctl ARGS   from a second terminal: quorvel-ctl ARGS inside
#                             the running demo's network, for example
#                             scripts/run.sh ctl send rec_toggle_0 rec_record
# The sandbox has a network of its own, so a client must run inside it: the
# running demo's sandbox is found through build/quorvel-run.pid, and ctl
# enters its network namespace (nsenter, as root like the demo itself).
# QUORVEL_RUN_TREE=DIR runs the binaries of the built tree DIR instead of
# installing packages and building build/ (the tests use it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ctl runs in the folder it was started from, so the files it writes land there.
here=$PWD
cd "$root"

usage() {
    echo "usage: scripts/run.sh [--service | --tour [--plain] | ctl ARGS...]" >&2
    exit 2
}
mode=watch
tour_args=()
case "${1:-}" in
    "") ;;
    --service) mode=service ;;
    --tour)
        mode=tour
        case "${2:-}" in
            "") ;;
            --plain) tour_args=(--plain) ;;
            *) usage ;;
        esac
        ;;
    ctl)
        mode=ctl
        shift
        ;;
    -h | --help)
        sed -n '2,24p' "$0"
        exit 0
        ;;
    *) usage ;;
esac

tree=${QUORVEL_RUN_TREE:-$root/build}
pidfile=$tree/quorvel-run.pid
ctl=$tree/tools/ctl/quorvel-ctl

# The pid of the running demo's sandbox (its outer process, which holds the
# sandbox's mount and network namespaces), if the pid file names one.
sandboxPid() {
    local pid
    pid=$(cat "$pidfile" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ && -e /proc/$pid/ns/net ]] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '^unshare .*tests/e2e/sandbox.sh' || return 1
    [[ $(readlink "/proc/$pid/ns/net") != $(readlink /proc/self/ns/net) ]] || return 1
    echo "$pid"
}

if [[ $mode == ctl ]]; then
    pid=$(sandboxPid) || {
        echo "no demo is running from $tree: start scripts/run.sh (or --service, --tour) first" >&2
        exit 1
    }
    cd "$here"
    exec nsenter --target "$pid" --net -- "$ctl" "$@"
fi

if [[ -z ${QUORVEL_RUN_TREE:-} ]]; then
    source "$root/scripts/packages.sh"
    install_missing build-essential cmake ninja-build pkg-config libasound2-dev libmpg123-dev \
        libgtest-dev libbenchmark-dev iproute2 util-linux sox lame
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j "$(nproc)" --target quorvel quorvel_vif quorvel-ctl
    install_missing libboost-dev socat
    cmake --build build -j "$(nproc)" --target quorvel-web
fi
[[ -x $tree/src/quorvel && -x $ctl ]] || { echo "no service and client built in $tree" >&2; exit 1; }
if pid=$(sandboxPid); then
    echo "a demo is already running from $tree (sandbox $pid): scripts/run.sh ctl ... talks to it" >&2
    exit 1
fi

if [[ -e /dev/snd/pcmC1D0c ]]; then
    echo "The interface is present: on the board run the service itself (see the README)."
fi
# The demo: the virtual interface stands in for hw:1,0, with a sine on every
# input. The prelude runs first inside the sandbox; the service alone and the
# watch view also find a WAV and an MP3 on the sandbox's stick to browse (the
# tour makes its own).
vif_conf=$tree/tools/virtual_interface/quorvel-vif.conf
prelude='mkdir -p /tmp/vif && echo sine > /tmp/vif/source
    export QUORVEL_VIF_DIR=/tmp/vif
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:'"$vif_conf"'
    source '"$root/scripts/demo.sh"
with_stick="$prelude"'
    makeStick /media/usb0'
svc=$tree/src/quorvel
log=$tree/quorvel-run.log

# sandbox COMMAND...: runs it in the sandbox, whose pid the pid file holds
# meanwhile (the wrapper's pid is the sandbox's: each step execs the next).
trap 'rm -f "$pidfile"' EXIT
sandbox() {
    # shellcheck disable=SC2016 # $$ and $0 are the wrapper's
    bash -c 'echo $$ >"$0" && exec "$@"' "$pidfile" tests/e2e/sandbox.sh "$@"
}

echo "== from a second terminal: scripts/run.sh ctl send rec_toggle_0 (or ctl --help)"
# The inline scripts run inside the sandbox: their $ are theirs.
# shellcheck disable=SC2016
case $mode in
    service)
        sandbox bash -c "$with_stick"'
        exec "$0"' "$svc"
        ;;
    tour)
        sandbox bash -c "$prelude"'
        exec "$0" "$@"' "$root/scripts/tour.sh" "$svc" "$ctl" "$log" "${tour_args[@]}"
        ;;
    watch)
        # The control page: quorvel-web runs inside the sandbox on its
        # 127.0.0.1:8080, and socat brings it out to this machine's
        # http://localhost:PORT/ through a Unix socket in the tree, the one
        # place both sides see.
        export QUORVEL_WEB_BIN=$tree/tools/web/quorvel-web
        export QUORVEL_WEB_SOCKET=$tree/quorvel-web.sock
        export QUORVEL_WEB_LOG=$tree/quorvel-web.log
        web_port=${QUORVEL_WEB_PORT:-8080}
        rm -f "$QUORVEL_WEB_SOCKET"
        socat TCP-LISTEN:"$web_port",bind=127.0.0.1,reuseaddr,fork \
            UNIX-CONNECT:"$QUORVEL_WEB_SOCKET" &
        web_forward=$!
        trap 'rm -f "$pidfile" "$QUORVEL_WEB_SOCKET"; kill "$web_forward" 2>/dev/null' EXIT
        web_inside='"$QUORVEL_WEB_BIN" --listen 127.0.0.1 --port 8080 >"$QUORVEL_WEB_LOG" 2>&1 &
        socat UNIX-LISTEN:"$QUORVEL_WEB_SOCKET",fork TCP:127.0.0.1:8080 &'
        echo "== the control page: http://localhost:$web_port/ (its output goes to $QUORVEL_WEB_LOG)"

        echo "== the service's output goes to $log; Ctrl-C ends the view and the service"
        # Inside the sandbox: the service in the background, then the view; the
        # service ends when the view does (and with the sandbox in any case).
        sandbox bash -c "$with_stick"'
        svc=$1 ctl=$2 log=$3
        "$svc" >"$log" 2>&1 &
        pid=$!
        trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
        '"$web_inside"'
        waitForService "$ctl" $pid || { echo "see $log" >&2; exit 1; }
        "$ctl" watch' run "$svc" "$ctl" "$log" || true
        echo "== service output: $log"
        ;;
esac
