#!/usr/bin/env python3
"""What each fault of the playback device costs a multitrack playback: the service
on the virtual interface at real time, one long recording playing, and the faults
of the interface's control directory made one after another.

Usage, from the repository root:
    bench/device_faults.py [BUILD-DIR]

Everything runs inside tests/e2e/sandbox.sh. The interface has 8 outputs at
48 kHz and keeps every frame the service writes (its playback sink); the
recording's tracks carry their frame number, so the sink shows whether a frame
went missing or came twice. For each fault the interface's event log gives how
long it played nothing: from the fault to the moment it started again (the first
write after the recovery or the re-open), and whether the device was opened
again. Prints one table row per fault.
"""
import os
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACKS = "/mnt/hdd/tracks"
VIF_DIR = "/tmp/vif"
WORK = "/tmp/device-faults"
CHANNELS = 8
RATE = 48000
SECONDS = 90
PREFIX = "track_2024-01-31_120000_"

# label, control file, contents, how long it stays (s), then the pause before the next
FAULTS = [
    ("one underrun", "playback.xrun", "", 0, 4),
    ("a storm: one every 100 ms for 3 s", "playback.xrun_storm", "100 3000", 3, 4),
    ("unplugged for 1 s", "playback.unplug", "1000", 1, 6),
    ("unplugged for 5 s", "playback.unplug", "5000", 5, 6),
    ("every write failing (EIO) for 1 s", "playback.fail", "EIO", 1, 6),
]


def enter_sandbox(build):
    subprocess.run(["cmake", "--build", build, "-j", "8", "--target", "quorvel", "quorvel_vif"],
                   check=True, stdout=subprocess.DEVNULL)
    inner = [os.path.join(ROOT, "tests/e2e/sandbox.sh"), sys.executable,
             os.path.abspath(__file__), "--inside", build]
    os.execv(inner[0], inner)


def write_track(path):
    """A mono 24-bit WAV file whose sample k is k + 1: never 0, and below 2^23."""
    frames = SECONDS * RATE
    data = bytearray(3 * frames)
    for k in range(frames):
        data[3 * k:3 * k + 3] = (k + 1).to_bytes(3, "little")
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 3, 3, 24) + b"data" +
              struct.pack("<I", len(data)))
    with open(path, "wb") as f:
        f.write(header + data)


def events():
    out = []
    with open(os.path.join(VIF_DIR, "events.log")) as f:
        for line in f:
            words = line.split()
            fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
            out.append((words[0], words[1], fields, float(fields.get("t", 0))))
    return out


def sink_frames():
    """The recording's frame numbers the interface played, channel 0, in order (0: silence)."""
    with open(os.path.join(VIF_DIR, "played.raw"), "rb") as f:
        raw = f.read()
    n = len(raw) // (4 * CHANNELS)
    values = struct.unpack(f"<{n * CHANNELS}i", raw[:n * CHANNELS * 4])
    return [(values[i * CHANNELS] >> 8) & 0xFFFFFF for i in range(n)]


def main():
    if "--inside" not in sys.argv:
        build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
        enter_sandbox(build)
    build = sys.argv[sys.argv.index("--inside") + 1]
    if os.environ.get("QUORVEL_IN_SANDBOX") != "1":
        sys.exit("device_faults.py --inside runs only inside tests/e2e/sandbox.sh")
    os.makedirs(VIF_DIR, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    for name, contents in [("channels", str(CHANNELS)), ("rates", str(RATE)),
                           ("playback.sink", os.path.join(VIF_DIR, "played.raw"))]:
        with open(os.path.join(VIF_DIR, name), "w") as f:
            f.write(contents)
    for c in range(2):
        write_track(os.path.join(TRACKS, f"{PREFIX}{c + 1:02d}.wav"))
    env = dict(os.environ, QUORVEL_VIF_DIR=VIF_DIR, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" +
               os.path.join(build, "tools/virtual_interface/quorvel-vif.conf"))
    log_path = os.path.join(WORK, "service.log")
    with open(log_path, "w") as log:
        svc = subprocess.Popen([os.path.join(build, "src/quorvel")], stdout=log,
                               stderr=subprocess.STDOUT, env=env)
    app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    app.settimeout(0.5)
    try:
        deadline = time.monotonic() + 20
        while "PlayFileRead main loop" not in open(log_path).read():
            if time.monotonic() > deadline:
                sys.exit("the service did not start:\n" + open(log_path).read())
            time.sleep(0.1)
        app.sendto(b"rec_play", ("127.0.0.1", 20333))
        time.sleep(3)
        marks = []
        for label, name, contents, hold, pause in FAULTS:
            begun = len(events())
            with open(os.path.join(VIF_DIR, name), "w") as f:
                f.write(contents)
            time.sleep(hold)
            # A one-shot xrun goes when the device takes it.
            if hold > 0:
                os.unlink(os.path.join(VIF_DIR, name))
            time.sleep(pause)
            marks.append((label, begun, len(events())))
        app.sendto(b"rec_stop", ("127.0.0.1", 20333))
        time.sleep(1)
    finally:
        svc.kill()
        svc.wait()

    log = events()
    print("| fault | faults delivered | device opened again | the interface played nothing for |")
    print("|---|---|---|---|")
    for label, begun, ended in marks:
        mine = [e for e in log[begun:ended] if e[0] == "playback"]
        faults = [e for e in mine if e[1] == "fault"]
        opens = sum(1 for e in mine if e[1] == "open")
        # From each fault to the next start of the device; faults before the same
        # start make one gap.
        gaps = {}
        for f in faults:
            start = next((e[3] for e in mine if e[1] == "start" and e[3] >= f[3]), None)
            if start is not None:
                gaps[start] = min(gaps.get(start, f[3]), f[3])
        silent = sum(start - f for start, f in gaps.items())
        print(f"| {label} | {len(faults)} | {'yes' if opens else 'no'} ({opens}) | "
              f"{silent * 1000:.0f} ms |")
    frames = [k for k in sink_frames() if k != 0]
    lost = sum(1 for a, b in zip(frames, frames[1:]) if b > a + 1)
    twice = sum(1 for a, b in zip(frames, frames[1:]) if b <= a)
    print(f"\nThe recording's frames the interface played: {len(frames)}, from {frames[0]} to "
          f"{frames[-1]}; places where frames went missing: {lost}; where one came again: {twice}.")


if __name__ == "__main__":
    main()
