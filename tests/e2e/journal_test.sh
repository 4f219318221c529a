#!/usr/bin/env bash
# The service's output as the journal reads it: with standard output on the
# stream JOURNAL_STREAM names (as systemd starts it), each line is led by its
# syslog priority, and the text after it is the line as everywhere else.
# Runs inside tests/e2e/sandbox.sh, on the virtual interface.
# Usage: journal_test.sh SERVICE VIF_CONF
set -euo pipefail
[[ "${QUORVEL_IN_SANDBOX:-}" == 1 ]] || { echo "runs only inside tests/e2e/sandbox.sh" >&2; exit 2; }
svc=$1
mkdir -p /tmp/vif && echo sine >/tmp/vif/source
export QUORVEL_VIF_DIR=/tmp/vif ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$2
out=/tmp/journal.txt
: >"$out"
JOURNAL_STREAM=$(stat -c '%d:%i' "$out") "$svc" >>"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
deadline=$((SECONDS + 30))
until grep -q 'Play initialized' "$out"; do
    ((SECONDS < deadline)) || { cat "$out"; echo "FAIL: the service did not start"; exit 1; }
    sleep 0.2
done
kill "$pid"
wait "$pid" 2>/dev/null || true
failures=0
for line in '<6>Start Server' '<7>Server-socket() sockfd is OK...' '<7>Server-bind() is OK...' \
    '<6>Server-Waiting and listening...' '<6>Play initialized' '<7>PlayFileRead start' \
    '<7>Start mp3 thread' '<7>==========================================' '<7>playlistlength 0'; do
    grep -qxF -- "$line" "$out" || { echo "FAIL: no line '$line'"; failures=1; }
done
# No line carries two priorities, and none a priority journald does not know.
if grep -E '^<[0-7]><' "$out" || grep -E '^<([^3467]|[0-9][0-9])>' "$out"; then
    echo "FAIL: a line with a wrong priority"
    failures=1
fi
((failures == 0)) || { echo "== the output:"; cat "$out"; }
exit "$failures"
