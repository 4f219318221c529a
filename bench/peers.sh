#!/usr/bin/env bash
# The service beside the external tools a user would pick instead, on the same
# data in the same run:
#   1. a 32-channel 48 kHz stream split into 32 mono 24-bit WAV files and merged
#      back: sox, ffmpeg, and the service's own packing and widening (split_merge);
#   2. an MP3 file decoded: `mpg123 -t` beside the file player's whole path
#      (decoding, conversion to 48 kHz, routing into 32 channels: stereo_driver);
#   3. on the virtual interface at real time: the service recording 32 channels
#      at 48 kHz beside arecord capturing the same interface to one file, and the
#      service playing that recording back beside aplay of the same data: CPU
#      seconds per audio second and peak resident memory of each.
# Everything runs inside tests/e2e/sandbox.sh (the service never sees this
# machine's paths, ports or shell). Figures go to standard output and to
# BUILD/peers/peers.md. Usage, from the repository root:
#   bench/peers.sh [BUILD-DIR] [SECONDS]      (default build, 20 s of real time per part)
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    cd "$root"
    build=$(realpath -m "${1:-build}")
    seconds=${2:-20}
    packages=(sox ffmpeg mpg123 lame alsa-utils time util-linux iproute2)
    source "$root/scripts/packages.sh"
    install_missing "${packages[@]}"
    [[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j "$(nproc)" --target quorvel quorvel-ctl quorvel_vif split_merge stereo_driver
    mkdir -p "$build/peers"
    exec tests/e2e/sandbox.sh bash "$root/bench/peers.sh" --inside "$build" "$seconds"
fi

build=$2
seconds=$3
out=$build/peers
work=/tmp/peers
mkdir -p "$work"
report=$out/peers.md
: >"$report"
say() { echo "$*" | tee -a "$report"; }

# Runs a command under GNU time; leaves "user+sys seconds" and "peak RSS KiB" in
# $cpu and $rss (for a shell loop: the sum over its children, and the largest).
timed() {
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >"$work/last.out" 2>&1 ||
        { cat "$work/last.out" >&2; return 1; }
    read -r u s rss <"$work/time"
    cpu=$(awk -v u="$u" -v s="$s" 'BEGIN {printf "%.2f", u + s}')
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# Inside the sandbox `date` is a stub that only logs; reading the clock needs the real one.
say "# Peers ($(/usr/bin/date -u +%Y-%m-%d), $(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
say ""

# --- 1. Split into 32 mono 24-bit files and merge back ---------------------
halves=8 # 8 halves of 131,072 frames: 21.8 s of 32 channels at 48 kHz, 128 MiB
frames=$((halves * 131072))
raw="-t raw -r 48000 -e signed -b 32 -c 32"
sox -n $raw "$work/in.raw" synth "${frames}s" whitenoise vol 0.5
mkdir -p "$work/sox" "$work/ffmpeg" "$work/service"
names=()
for c in $(seq 1 32); do names+=("$(printf %02d "$c").wav"); done

timed bash -c "for c in \$(seq 1 32); do sox -D $raw '$work/in.raw' -b 24 \"$work/sox/\$(printf %02d \$c).wav\" remix \$c; done"
sox_split=$cpu sox_split_rss=$rss
timed sox -D -M $(printf "$work/sox/%s " "${names[@]}") -t raw -e signed -b 32 "$work/sox.raw"
sox_merge=$cpu sox_merge_rss=$rss

graph="[0:a]asplit=32$(printf '[s%d]' $(seq 0 31))"
maps=()
for c in $(seq 0 31); do
    graph+=";[s$c]pan=mono|c0=c$c[o$c]"
    maps+=(-map "[o$c]" -c:a pcm_s24le "$work/ffmpeg/${names[$c]}")
done
timed ffmpeg -nostdin -v error -y -f s32le -ar 48000 -ac 32 -i "$work/in.raw" -filter_complex "$graph" "${maps[@]}"
ff_split=$cpu ff_split_rss=$rss
inputs=()
for n in "${names[@]}"; do inputs+=(-i "$work/ffmpeg/$n"); done
timed ffmpeg -nostdin -v error -y "${inputs[@]}" -filter_complex "amerge=inputs=32" -c:a pcm_s32le -f s32le "$work/ffmpeg.raw"
ff_merge=$cpu ff_merge_rss=$rss

timed "$build/bench/split_merge" split "$work/in.raw" "$work/service" 48000
svc_split=$cpu svc_split_rss=$rss
timed "$build/bench/split_merge" merge "$work/service" "$work/service.raw"
svc_merge=$cpu svc_merge_rss=$rss

same() { cmp -s "$1" "$2" && echo "identical" || echo "differs$3"; }
say "## Split a 32-channel stream into 32 mono 24-bit WAV files, and merge them back"
say ""
say "$(awk -v h="$halves" 'BEGIN {printf "%.1f s of 32 channels at 48 kHz (%d halves, 128 MiB of S32_LE), white noise.", h * 131072 / 48000, h}')"
say "CPU seconds (user + system) and peak resident memory; the merged stream of each tool compared with the service's."
say ""
say "| tool | split CPU s | merge CPU s | split / service | merge / service | peak RSS MiB | merged stream |"
say "|---|---:|---:|---:|---:|---:|---|"
say "| service (pack24Channels, widen24To32Channels) | $svc_split | $svc_merge | 1 | 1 | $(mib $((svc_split_rss > svc_merge_rss ? svc_split_rss : svc_merge_rss))) | - |"
say "| sox (32 runs of remix, then -M) | $sox_split | $sox_merge | $(ratio $sox_split $svc_split) | $(ratio $sox_merge $svc_merge) | $(mib $((sox_split_rss > sox_merge_rss ? sox_split_rss : sox_merge_rss))) | $(same "$work/sox.raw" "$work/service.raw" ": sox rounds to the nearest 24-bit value, the service truncates") |"
say "| ffmpeg (asplit + pan, then amerge) | $ff_split | $ff_merge | $(ratio $ff_split $svc_split) | $(ratio $ff_merge $svc_merge) | $(mib $((ff_split_rss > ff_merge_rss ? ff_split_rss : ff_merge_rss))) | $(same "$work/ffmpeg.raw" "$work/service.raw") |"
say ""
rm -rf "$work/sox" "$work/ffmpeg" "$work/service" "$work"/*.raw

# --- 2. MP3 --------------------------------------------------------------
sox -n -r 44100 -b 16 -c 2 "$work/tone.wav" synth 300 sine 440 sine 660 vol 0.5
lame --quiet -b 192 "$work/tone.wav" "$work/tone.mp3"
best_mpg=""
best_svc=""
for _ in 1 2 3; do
    timed mpg123 -q -t "$work/tone.mp3"
    [[ -z $best_mpg ]] || awk -v a="$cpu" -v b="$best_mpg" 'BEGIN {exit !(a < b)}' && best_mpg=$cpu
    line=$("$build/bench/stereo_driver" "$work/tone.mp3")
    c=$(awk '{print $4}' <<<"$line")
    [[ -z $best_svc ]] || awk -v a="$c" -v b="$best_svc" 'BEGIN {exit !(a < b)}' && best_svc=$c
done
say "## MP3: 300 s of 44.1 kHz stereo at 192 kbit/s (lame), fastest of 3 runs"
say ""
say "| path | CPU s | / mpg123 -t |"
say "|---|---:|---:|"
say "| mpg123 -t (decoding only) | $best_mpg | 1 |"
say "| file player: decoding, conversion to 48 kHz, routing into 32 channels | $best_svc | $(ratio "$best_svc" "$best_mpg") |"
say ""
rm -f "$work/tone.wav" "$work/tone.mp3"

# --- 3. Real time on the virtual interface --------------------------------
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/tools/virtual_interface/quorvel-vif.conf
export QUORVEL_VIF_DIR=$work/vif
mkdir -p "$QUORVEL_VIF_DIR"
echo 48000 >"$QUORVEL_VIF_DIR/rates"
ctl=$build/tools/ctl/quorvel-ctl
ticks=$(getconf CLK_TCK)

start_service() {
    "$build/src/quorvel" >"$work/service.log" 2>&1 &
    service=$!
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        grep -q "Start Record loop" "$work/service.log" && grep -q "Play initialized" "$work/service.log" && return 0
        sleep 0.1
    done
    echo "the service did not start on the virtual interface:" >&2
    cat "$work/service.log" >&2
    return 1
}
stop_service() {
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service/stat"; }
uptime_s() { awk '{print $1}' /proc/uptime; }
field() { "$ctl" status --json | sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p"; }

# Measures the service over $1 seconds: CPU seconds per second in $svc_cpu,
# peak resident memory (KiB) in $svc_hwm, and the smallest and largest resident
# size sampled once a second after the first 5 s, in $rss_low and $rss_high.
measure_service() {
    local span=$1 c0 c1 t0 t1 r
    rss_low="" rss_high=0
    c0=$(cpu_ticks)
    t0=$(uptime_s)
    for i in $(seq "$span"); do
        sleep 1
        r=$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")
        if ((i > 5)); then
            [[ -z $rss_low || $r -lt $rss_low ]] && rss_low=$r
            ((r > rss_high)) && rss_high=$r
        fi
    done
    c1=$(cpu_ticks)
    t1=$(uptime_s)
    svc_cpu=$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" -v hz="$ticks" 'BEGIN {printf "%.4f", (b - a) / hz / (e - s)}')
    svc_hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service/status")
}

start_service
sleep 2
measure_service 10
idle_cpu=$svc_cpu idle_hwm=$svc_hwm
"$ctl" send rec_select >/dev/null
"$ctl" send rec_record >/dev/null
sleep 1
[[ $(field recmode) == 2 ]] || { echo "the service is not recording" >&2; exit 1; }
measure_service "$seconds"
rec_cpu=$svc_cpu rec_hwm=$svc_hwm rec_low=$rss_low rec_high=$rss_high
recorded=$(field rectime)
"$ctl" send rec_stop >/dev/null
sleep 1
stop_service
tracks=$(ls /mnt/hdd/tracks | wc -l)

timed arecord -q -D hw:1,0 -c 32 -f S32_LE -r 48000 -d "$seconds" -t wav "$work/arecord.wav"
arec_cpu=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN {printf "%.4f", c / s}') arec_rss=$rss

# The service always drives both directions; arecord with aplay of silence
# beside it is the like-for-like pair.
timed bash -c "aplay -q -D hw:1,0 -c 32 -f S32_LE -r 48000 -t raw -d $seconds /dev/zero &
    arecord -q -D hw:1,0 -c 32 -f S32_LE -r 48000 -d $seconds -t wav '$work/both.wav'; wait"
both_cpu=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN {printf "%.4f", c / s}')
rm -f "$work/both.wav"

start_service
sleep 1
"$ctl" send rec_play >/dev/null
sleep 3
[[ $(field recmode) == 1 ]] || { echo "the service is not playing the recording" >&2; exit 1; }
play_span=$((seconds * 2 / 3))
measure_service "$play_span"
play_cpu=$svc_cpu play_hwm=$svc_hwm
"$ctl" send rec_stop >/dev/null
sleep 1
# Recording again in the same process: the play ring has been filled by now.
"$ctl" send rec_select >/dev/null
"$ctl" send rec_record >/dev/null
sleep 1
[[ $(field recmode) == 2 ]] || { echo "the service is not recording after the playback" >&2; exit 1; }
measure_service 15
again_low=$rss_low again_high=$rss_high
"$ctl" send rec_stop >/dev/null
sleep 1
stop_service

timed aplay -q -D hw:1,0 "$work/arecord.wav"
aplay_cpu=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN {printf "%.4f", c / s}') aplay_rss=$rss
rm -f "$work/arecord.wav"

say "## Real time on the virtual interface: 32 channels at 48 kHz"
say ""
say "CPU seconds per audio second (user + system, all threads) and peak resident memory."
say "The service's figures are for the whole process: capture, meters, recorder or"
say "player, the playback engine writing silence or the recording, and the control loop."
say ""
say "| what | CPU s per audio s | / peer | peak RSS MiB |"
say "|---|---:|---:|---:|"
say "| service idle (capture, meters, silence out), 10 s | $idle_cpu | | $(mib "$idle_hwm") |"
say "| service recording 32 channels into $tracks track files, ${seconds} s | $rec_cpu | $(ratio "$rec_cpu" "$arec_cpu") | $(mib "$rec_hwm") |"
say "| arecord to one 32-channel WAV file, ${seconds} s | $arec_cpu | 1 | $(mib "$arec_rss") |"
say "| arecord as above with aplay of silence to the outputs at once, ${seconds} s | $both_cpu | $(ratio "$both_cpu" "$arec_cpu") | |"
say "| service playing that recording back, ${play_span} s | $play_cpu | $(ratio "$play_cpu" "$aplay_cpu") | $(mib "$play_hwm") |"
say "| aplay of the 32-channel WAV file, ${seconds} s | $aplay_cpu | 1 | $(mib "$aplay_rss") |"
say ""
say "Resident memory while recording, sampled once a second after the first 5 s: $(mib "$rec_low") to $(mib "$rec_high") MiB ($recorded frames recorded when measured)."
say "Resident memory while recording after a playback in the same process (the play ring filled), sampled the same way over 15 s: $(mib "$again_low") to $(mib "$again_high") MiB."
