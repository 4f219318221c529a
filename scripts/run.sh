#!/usr/bin/env bash
# Builds the service and runs it in the foreground inside the sandbox
# (tests/e2e/sandbox.sh), so that its shell commands, paths and ports stay
# away from this machine. Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
for p in build-essential cmake ninja-build pkg-config libasound2-dev libmpg123-dev libgtest-dev libbenchmark-dev iproute2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]:-0})); then
    sudo=""; [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quorvel
exec tests/e2e/sandbox.sh build/src/quorvel
