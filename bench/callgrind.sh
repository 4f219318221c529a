#!/usr/bin/env bash
# Instructions per sample of the sample kernels and of their plain loops, counted
# by callgrind (valgrind --tool=callgrind) inside each kernel alone, on one half
# (packing, widening) or one block (meter pass) of 32 channels. Instruction
# counts do not depend on the load of the machine, and they let us plan for the
# board. Usage, from the repository root after a build:
#   bench/callgrind.sh [build-dir]
set -euo pipefail
build=${1:-build}
driver=$build/bench/kernel_driver
[[ -x $driver ]] || { echo "no $driver: build first (cmake --build $build)" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/packages.sh"
install_missing valgrind
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions counted inside function $2 when the driver runs kernel $1 [$3], per sample.
count() {
    local kernel=$1 function=$2 variant=${3:-}
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="quorvel::$function(*" \
        "$driver" "$kernel" $variant >"$out/driver" 2>"$out/valgrind"
    local ir samples
    ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$out/cg")
    samples=$(awk '/^samples/ {print $2}' "$out/driver")
    awk -v ir="$ir" -v n="$samples" 'BEGIN {printf "%.2f", ir / n}'
}

echo "| kernel | instructions per sample | plain loop | plain / kernel |"
echo "|---|---:|---:|---:|"
for row in "pack pack24Channels" "widen widen24To32Channels" "meter blockPeaks"; do
    set -- $row
    fast=$(count "$1" "$2")
    plain=$(count "$1" "${2}Reference" reference)
    awk -v k="$2" -v f="$fast" -v p="$plain" 'BEGIN {printf "| %s | %s | %s | %.1f |\n", k, f, p, p / f}'
done
