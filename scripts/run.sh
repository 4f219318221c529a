#!/usr/bin/env bash
# Builds the service, the client and the virtual interface and runs them
# inside the sandbox (tests/e2e/sandbox.sh), on the virtual interface with a
# sine on every input, so that the service's shell commands, paths and ports
# stay away from this machine:
#   scripts/run.sh            the service in the background and quorvel-ctl watch
#                             in the foreground (live meters, modes, media list);
#                             Ctrl-C ends both. The service's output goes to
#                             build/quorvel-run.log.
#   scripts/run.sh --service  the service alone in the foreground; Ctrl-C ends it.
# The sandbox has a network of its own, so a client must run inside it too:
# the watch view is started in the same sandbox as the service.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

mode=watch
case "${1:-}" in
    "") ;;
    --service) mode=service ;;
    -h | --help)
        sed -n '2,12p' "$0"
        exit 0
        ;;
    *)
        echo "usage: scripts/run.sh [--service]" >&2
        exit 2
        ;;
esac

source "$root/scripts/packages.sh"
install_missing build-essential cmake ninja-build pkg-config libasound2-dev libmpg123-dev \
    libgtest-dev libbenchmark-dev iproute2
install_missing libboost-dev socat
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quorvel quorvel_vif quorvel-ctl
cmake --build build -j "$(nproc)" --target quorvel-web

if [[ -e /dev/snd/pcmC1D0c ]]; then
    echo "The interface is present: on the board run the service itself (see the README)."
fi
# The demo: the virtual interface stands in for hw:1,0, with a sine on every
# input. The prelude runs first inside the sandbox.
vif_conf=$root/build/tools/virtual_interface/quorvel-vif.conf
prelude='mkdir -p /tmp/vif && echo sine > /tmp/vif/source
    export QUORVEL_VIF_DIR=/tmp/vif
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:'"$vif_conf"

# The inline scripts run inside the sandbox: their $ are theirs.
# shellcheck disable=SC2016
if [[ $mode == service ]]; then
    exec tests/e2e/sandbox.sh bash -c "$prelude"'
    exec "$0"' "$root/build/src/quorvel"
fi

# The control page: quorvel-web runs inside the sandbox on its 127.0.0.1:8080,
# and socat brings it out to this machine's http://localhost:PORT/
# (QUORVEL_WEB_PORT, 8080 by default) through a Unix socket in the build tree,
# the one place both sides see.
export QUORVEL_WEB_BIN=$root/build/tools/web/quorvel-web
export QUORVEL_WEB_SOCKET=$root/build/quorvel-web.sock
export QUORVEL_WEB_LOG=$root/build/quorvel-web.log
web_port=${QUORVEL_WEB_PORT:-8080}
rm -f "$QUORVEL_WEB_SOCKET"
socat TCP-LISTEN:"$web_port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$QUORVEL_WEB_SOCKET" &
web_forward=$!
trap 'kill "$web_forward" 2>/dev/null; rm -f "$QUORVEL_WEB_SOCKET"' EXIT
# shellcheck disable=SC2016
web_inside='"$QUORVEL_WEB_BIN" --listen 127.0.0.1 --port 8080 >"$QUORVEL_WEB_LOG" 2>&1 &
    socat UNIX-LISTEN:"$QUORVEL_WEB_SOCKET",fork TCP:127.0.0.1:8080 &'
echo "== the control page: http://localhost:$web_port/ (open it in a browser on this machine;"
echo "   quorvel-web's output goes to build/quorvel-web.log)"

echo "== the service's output goes to build/quorvel-run.log; Ctrl-C ends the view and the service"
# Inside the sandbox: the service in the background, then the view; the
# service ends when the view does (and with the sandbox in any case).
# shellcheck disable=SC2016
tests/e2e/sandbox.sh bash -c "$prelude"'
    svc=$1 ctl=$2 log=$3
    "$svc" >"$log" 2>&1 &
    pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
    '"$web_inside"'

    for _ in $(seq 50); do
        "$ctl" --timeout 200 status >/dev/null 2>&1 && break
        kill -0 $pid 2>/dev/null || { echo "the service ended; see $log" >&2; exit 1; }
    done
    "$ctl" watch' run "$root/build/src/quorvel" "$root/build/tools/ctl/quorvel-ctl" \
    "$root/build/quorvel-run.log" || true
echo "== service output: build/quorvel-run.log"
