# What the demo's scripts share (sourced by scripts/tour.sh and by the
# sandbox side of scripts/run.sh): something to browse on the sandbox's stick,
# and the wait for the service to answer.

# makeStick DIR: a 16-bit stereo WAV of two tones and an MP3 of two others,
# 4 s each, made with sox and lame.
makeStick() {
    local dir=$1
    sox -n -r 44100 -c 2 -b 16 "$dir/1-tones.wav" synth 4 sine 440 sine 660 gain -6
    sox -V1 -n -r 44100 -c 2 -b 16 -t wav - synth 4 sine 330 sine 495 gain -6 |
        lame --quiet -b 128 - "$dir/2-tones.mp3"
}

# waitForService CTL PID: until the service of process PID answers a status,
# within 30 s (a loaded machine starts it slowly, and a port not bound yet
# refuses at once, so each try is followed by a pause). Fails, saying why on
# standard error, when the service ends or does not answer in time.
waitForService() {
    local ctl=$1 pid=$2 deadline=$((SECONDS + 30))
    until "$ctl" --timeout 1000 status >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "the service ended" >&2
            return 1
        fi
        if ((SECONDS >= deadline)); then
            echo "the service does not answer within 30 s" >&2
            return 1
        fi
        sleep 0.2
    done
}
