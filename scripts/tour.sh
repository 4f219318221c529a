#!/usr/bin/env bash
# The guided tour of scripts/run.sh --tour: inside the sandbox, on the virtual
# interface with a sine on every input, it starts the service and walks it
# through its whole job (arm, record, stop, play back, seek, the file player
# on a WAV and an MP3 made here with sox and lame), one line for each step.
# In a terminal each step is shown in the quorvel-ctl watch view; with --plain
# (or when the output is no terminal) each step ends with one status line
# instead. Every step checks that the service did what it was told, so the
# tour ends with status 0 only when the whole job worked.
# Usage (inside tests/e2e/sandbox.sh): tour.sh SERVICE CTL LOG [--plain]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/demo.sh"
[[ "${QUORVEL_IN_SANDBOX:-}" == 1 ]] || { echo "runs only inside tests/e2e/sandbox.sh" >&2; exit 2; }
svc=$1 ctl=$2 log=$3
plain=""
[[ ${4:-} == --plain || ! -t 1 ]] && plain=1

tracks=/mnt/hdd/tracks
stick=/media/usb0
steps=8
step_no=0
watcher=""

stopWatch() {
    [[ -n $watcher ]] || return 0
    kill -TERM "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=""
}
service=""
cleanUp() {
    stopWatch
    [[ -z $service ]] || kill "$service" 2>/dev/null || true
}
trap cleanUp EXIT
trap 'exit 130' INT TERM

abort() {
    stopWatch
    echo "tour: $*; the service's output is in $log" >&2
    exit 1
}
# How long a step waits for an answer: the control loop may be busy a while,
# measuring a file on the stick, on a loaded machine.
answer_ms=10000
# field NAME: one number or text of the status, as quorvel-ctl status --json gives it.
field() {
    "$ctl" --timeout "$answer_ms" status --json | grep -o "\"$1\":[^,}]*" | head -n 1 | cut -d: -f2- | tr -d '"'
}
# send COMMAND...: the service's output from here on is what show looks at.
mark=0
send() {
    mark=$(wc -l <"$log")
    "$ctl" --timeout "$answer_ms" send "$@" >/dev/null || abort "the service did not answer $*"
}

# say TEXT: the step's one line.
say() {
    step_no=$((step_no + 1))
    if [[ -n $plain ]]; then
        echo "[$step_no/$steps] $*"
    else
        printf '\e[1m[%d/%d] %s\e[0m\n' "$step_no" "$steps" "$*"
        sleep 1.5 # time to read it before the view takes the screen
    fi
}

# happened UNTIL: a line the service printed after the last command's (the
# next look starts after it), or NAME=VALUE or NAME>=NUMBER of the status.
happened() {
    local found
    case $1 in
        *'>='*) (($(field "${1%%>=*}") >= ${1#*>=})) ;;
        *=*) [[ $(field "${1%%=*}") == "${1#*=}" ]] ;;
        *)
            found=$(tail -n "+$((mark + 1))" "$log" | grep -nF -m 1 -- "$1" | cut -d: -f1)
            [[ -n $found ]] && mark=$((mark + found))
            ;;
    esac
}

# show SECONDS [UNTIL [LIMIT]]: the view until UNTIL has happened (within
# LIMIT seconds, 20 unless given), then SECONDS more.
show() {
    local seconds=$1 until=${2:-} limit=${3:-20}
    if [[ -z $plain ]]; then
        "$ctl" watch &
        watcher=$!
    fi
    if [[ -n $until ]]; then
        local start=$SECONDS
        until happened "$until"; do
            ((SECONDS - start < limit)) || abort "not within $limit s: $until"
            sleep 0.25
        done
    fi
    sleep "$seconds"
    stopWatch
    if [[ -n $plain ]]; then "$ctl" --timeout "$answer_ms" watch --plain --count 1; fi
}

# The stick: a 16-bit stereo WAV of two tones and an MP3 of two others.
makeStick "$stick"

"$svc" >"$log" 2>&1 &
service=$!
why=$(waitForService "$ctl" "$service" 2>&1) || abort "$why"

say "Arm inputs 1 and 2 for recording (rec_toggle_0 rec_toggle_1): their meters are marked armed"
send rec_toggle_0 rec_toggle_1
show 2
"$ctl" --timeout "$answer_ms" status --json | grep -q '"armed_inputs":\[[0-9]' || abort "no input is armed"

say "Record (rec_record): every armed input goes to its own WAV file in $tracks"
send rec_record
show 10 recmode_name=recording

say "Stop the recording (rec_stop): its files are complete and valid WAV files"
send rec_stop
show 1 "Close Rec File write"
mapfile -t files < <(find "$tracks" -name 'track_*.wav' | sort)
((${#files[@]} == 2)) || abort "expected 2 track files, found ${#files[@]}"
rate=$(field rate)
for f in "${files[@]}"; do
    # 24-bit mono after a 44-byte header
    frames=$((($(stat -c %s "$f") - 44) / 3))
    ((frames > 6 * rate)) || abort "${f##*/} holds only $frames frames"
    printf '      %s: %d.%d s\n' "${f##*/}" $((frames / rate)) $((frames * 10 / rate % 10))
done

say "Play the recording back (rec_play): each file into its output, all in step"
send rec_play
show 2 recmode_name=playing

say "Seek to 5 s (rec_seek_5): the position jumps there, and the playback stops by itself at the end"
send rec_seek_5
show 1 "rectime>=$((5 * rate - 16 * 2048))" 5
show 2 recmode_name=stopped

say "Read the USB stick (play_getlist): the WAV and the MP3 made with sox and lame"
send play_getlist
show 2 "playlistlength 2"

say "Play the WAV into outputs 1 and 2 (play_open_0), converted to the interface's rate"
send play_open_0
show 3 "Open wav: $stick/1-tones.wav"

say "When it ends the MP3 follows by itself, decoded by libmpg123; after the last file the player stops"
show 2 "Open mp3: $stick/2-tones.mp3"
show 2 playmode_name=idle

echo "The tour is over: the service did each step. Its output is in $log."
