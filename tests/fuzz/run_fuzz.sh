#!/usr/bin/env bash
# run_fuzz.sh TARGET CORPUS_DIR REGRESSION_DIR SECONDS
# Replays every committed input (corpus and regressions) once, then fuzzes for
# SECONDS on a scratch copy of the corpus. Any crash fails the test; the
# crashing input is kept in the scratch directory and printed.
set -euo pipefail
target=$1 corpus=$2 regressions=$3 seconds=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz-XXXXXX")
# The directories (the corpus copy, the targets' scratch directories) go; the
# files (a crashing input, the logs) stay.
trap '[[ -d "$scratch" ]] && find "$scratch" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} + || true' EXIT
export TMPDIR=$scratch
mkdir -p "$scratch/corpus"
[[ -d "$corpus" ]] && cp -r "$corpus"/. "$scratch/corpus/"
inputs=()
for d in "$corpus" "$regressions"; do
    [[ -d "$d" ]] && while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$d" -type f -print0)
done
if ((${#inputs[@]})); then
    "$target" -runs=0 "${inputs[@]}" >/dev/null 2>"$scratch/replay.log" || { cat "$scratch/replay.log"; exit 1; }
fi
cd "$scratch"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch/corpus" 2>"$scratch/fuzz.log" || {
    tail -50 "$scratch/fuzz.log"
    echo "crash input kept in $scratch"
    exit 1
}
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$scratch/fuzz.log" || true
rm -rf "$scratch"
