#!/usr/bin/env bash
# Builds the service and runs it in the foreground inside the sandbox
# (tests/e2e/sandbox.sh), on the virtual interface with a sine on every input,
# so that its shell commands, paths and ports stay away from this machine.
# Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
missing=()
for p in build-essential cmake ninja-build pkg-config libasound2-dev libmpg123-dev libgtest-dev libbenchmark-dev iproute2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""; [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quorvel quorvel_vif

if [[ -e /dev/snd/pcmC1D0c ]]; then
    echo "The interface is present: on the board run the service itself (see the README)."
fi
# The demo: the virtual interface stands in for hw:1,0, with a sine on every input.
vif_conf=$root/build/tools/virtual_interface/quorvel-vif.conf
exec tests/e2e/sandbox.sh bash -c '
    mkdir -p /tmp/vif && echo sine > /tmp/vif/source
    export QUORVEL_VIF_DIR=/tmp/vif
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:'"$vif_conf"'
    exec "$0"' "$root/build/src/quorvel"
