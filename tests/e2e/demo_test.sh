#!/usr/bin/env bash
# scripts/run.sh as a newcomer uses it: the guided tour runs to its end (plain
# output), and meanwhile "scripts/run.sh ctl" from outside the sandbox reaches
# the tour's service. QUORVEL_RUN_TREE names the built tree.
# Usage: demo_test.sh PATH_TO_run.sh
set -euo pipefail
run=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$run" --tour --plain >"$out" 2>&1 &
tour=$!
reached=""
while kill -0 "$tour" 2>/dev/null; do
    if "$run" ctl status >/dev/null 2>&1; then
        reached=1
        break
    fi
    sleep 0.2
done
status=0
wait "$tour" || status=$?
cat "$out"
failures=0
[[ $status == 0 ]] || { echo "FAIL: the tour ended with status $status"; failures=1; }
grep -q '^\[8/8\]' "$out" || { echo "FAIL: the tour did not reach its last step"; failures=1; }
[[ -n $reached ]] || { echo "FAIL: scripts/run.sh ctl did not reach the tour's service"; failures=1; }
exit "$failures"
