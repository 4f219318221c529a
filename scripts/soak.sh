#!/usr/bin/env bash
# The long soak: one hour of audio from all 32 inputs at 48 kHz, recorded on
# the virtual interface at 16 times real time (about four minutes), checked
# sample by sample against the capture pattern while it grows, with the
# service's resident memory sampled throughout. The test command runs the same
# test for 180 s of audio.
#   scripts/soak.sh [SECONDS_OF_AUDIO [SPEED]]     (defaults: 3600 16)
# Builds the plain tree (build/, or $QUORVEL_BUILD) if needed. Runs inside
# tests/e2e/sandbox.sh, so it needs root (or user namespaces). It keeps at most
# 1 GiB of unchecked audio in a tmpfs of its own.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVEL_BUILD:-$root/build}
seconds=${1:-3600}
speed=${2:-16}

if [[ ! -x "$build/tests/e2e/e2e_soak" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target e2e_soak quorvel quorvel_vif
echo "== soak: $seconds s of audio at speed $speed"
QUORVEL_SOAK_SECONDS=$seconds QUORVEL_SOAK_SPEED=$speed \
    "$root/tests/e2e/sandbox.sh" "$build/tests/e2e/e2e_soak"
