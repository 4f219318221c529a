#!/usr/bin/env bash
# scripts/run.sh as a newcomer uses it, on a machine as loaded as a fresh one
# running every test at once: the service of the guided tour is slow to come
# up (it starts 2 s late here), and the tour still runs to its end (plain
# output). Meanwhile "scripts/run.sh ctl" from outside the sandbox reaches the
# tour's service, and its monitor writes its WAV into the folder it was started
# in. Then the service alone: its stick holds a WAV and an MP3 to browse.
# QUORVEL_RUN_TREE names the built tree.
# Usage: demo_test.sh PATH_TO_run.sh
set -euo pipefail
run=$1
tree=$QUORVEL_RUN_TREE
# In the tree, not under /tmp, which the sandbox hides.
work=$(mktemp -d "$tree/demo-test.XXXXXX")
service_pid=""
cleanUp() {
    if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanUp EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=1
}

# A tree whose service starts late: the tour must wait for it, not count tries.
slow=$work/slow
mkdir -p "$slow/src" "$slow/tools/ctl" "$slow/tools/virtual_interface" "$work/here"
printf '#!/bin/sh\nsleep 2\nexec %q "$@"\n' "$tree/src/quorvel" >"$slow/src/quorvel"
chmod +x "$slow/src/quorvel"
ln -s "$tree/tools/ctl/quorvel-ctl" "$slow/tools/ctl/quorvel-ctl"
ln -s "$tree/tools/virtual_interface/quorvel-vif.conf" "$slow/tools/virtual_interface/"

out=$work/tour.txt
QUORVEL_RUN_TREE=$slow "$run" --tour --plain >"$out" 2>&1 &
tour=$!
reached="" monitored=""
while kill -0 "$tour" 2>/dev/null; do
    if QUORVEL_RUN_TREE=$slow "$run" ctl status >/dev/null 2>&1; then
        reached=1
        (cd "$work/here" && QUORVEL_RUN_TREE=$slow "$run" ctl monitor --seconds 1 out.wav) &&
            monitored=1
        break
    fi
    sleep 0.2
done
status=0
wait "$tour" || status=$?
cat "$out"
[[ $status == 0 ]] || fail "the tour ended with status $status"
grep -q '^\[8/8\]' "$out" || fail "the tour did not reach its last step"
[[ -n $reached ]] || fail "scripts/run.sh ctl did not reach the tour's service"
[[ -n $monitored ]] || fail "scripts/run.sh ctl monitor failed"
[[ $(head -c 4 "$work/here/out.wav" 2>/dev/null) == RIFF ]] ||
    fail "scripts/run.sh ctl monitor out.wav wrote no WAV into the folder it was started in"

# The service alone: the stick has something to browse.
QUORVEL_RUN_TREE=$tree "$run" --service >"$work/service.txt" 2>&1 &
service_pid=$!
listed=""
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)) && kill -0 "$service_pid" 2>/dev/null; do
    list=$(QUORVEL_RUN_TREE=$tree "$run" ctl ls --json 2>/dev/null) || list=""
    if grep -q '"1-tones.wav"' <<<"$list" && grep -q '"2-tones.mp3"' <<<"$list"; then
        listed=1
        break
    fi
    sleep 0.5
done
[[ -n $listed ]] || fail "the stick of scripts/run.sh --service holds no WAV and MP3: ${list:-no list}"
# The sandbox ends with its outer process, whose pid run.sh keeps; that
# ignores SIGTERM while it waits for the sandbox: SIGKILL, which its
# --kill-child passes on.
kill -KILL "$(cat "$tree/quorvel-run.pid" 2>/dev/null)" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""
exit "$failures"
