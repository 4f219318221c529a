#!/usr/bin/env python3
"""The file player's MP3 path beside `mpg123 -t` on the same file, in alternating runs.

Usage, from the repository root after a build:
    bench/mp3_ratio.py [BUILD-DIR] [--runs N] [--seconds S] [--cpu C] [--file F] [--quick]

Makes an MP3 file (S seconds, default 300, of two tones at 44.1 kHz stereo,
192 kbit/s, with sox and lame) unless --file names one, then runs `mpg123 -q -t`
on it and BUILD-DIR/bench/stereo_driver (decoding, the conversion to 48 kHz and
the routing into two of 32 channels, block by block as the file player does)
one after the other, N times each (default 7), both on CPU C (default: the
last CPU). CPU seconds are user plus system time from the scheduler's
nanoseconds (not 10 ms ticks): of the whole mpg123 process (wait4), and of the
driver from the file's open to its last block (getrusage, as it prints them:
the ring is touched before, as in a service that has played once). Prints every pair, the ratio of
the fastest runs (other work only ever makes a run slower) and the median of the
pairs' ratios.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_seconds(cmd):
    """CPU seconds of a whole run, and what the run printed."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[-2]} failed")
    return usage.ru_utime + usage.ru_stime, out


def driver_seconds(cmd):
    """The driver's own count: the file's path, without the ring's first page faults."""
    _, out = cpu_seconds(cmd)
    fields = out.split()
    return float(fields[fields.index("cpu") + 1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--file")
    ap.add_argument("--quick", action="store_true",
                    help="one run on a 2 s file, nothing installed or built: proves that it "
                    "works (no figures)")
    args = ap.parse_args()
    if args.quick:
        args.runs, args.seconds = 1, 2
    os.chdir(ROOT)
    driver = os.path.join(args.build, "bench", "stereo_driver")
    if not args.quick:
        subprocess.run(["bash", "-c", 'source scripts/packages.sh && install_missing "$@"', "-",
                        "sox", "lame", "mpg123"], check=True)
        subprocess.run(["cmake", "--build", args.build, "-j", "8", "--target", "stereo_driver"],
                       check=True, stdout=subprocess.DEVNULL)
    pin = ["taskset", "-c", str(args.cpu)] if shutil.which("taskset") else []
    with tempfile.TemporaryDirectory() as work:
        mp3 = args.file
        if mp3 is None:
            wav, mp3 = os.path.join(work, "tone.wav"), os.path.join(work, "tone.mp3")
            subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth",
                            str(args.seconds), "sine", "440", "sine", "660", "vol", "0.5"],
                           check=True)
            subprocess.run(["lame", "--quiet", "-b", "192", wav, mp3], check=True)
        pairs = []
        for i in range(args.runs):
            ref, _ = cpu_seconds(pin + ["mpg123", "-q", "-t", mp3])
            svc = driver_seconds(pin + [driver, mp3])
            pairs.append((ref, svc))
            print(f"run {i + 1}: mpg123 -t {ref:.3f} s, file player {svc:.3f} s, "
                  f"{svc / ref:.2f}x", flush=True)
    best_ref = min(p[0] for p in pairs)
    best_svc = min(p[1] for p in pairs)
    ratios = [s / r for r, s in pairs]
    print()
    print(f"| path | fastest CPU s | / mpg123 -t |")
    print(f"|---|---:|---:|")
    print(f"| mpg123 -t (decoding only) | {best_ref:.3f} | 1 |")
    print(f"| file player: decoding, conversion to 48 kHz, routing into 32 channels | "
          f"{best_svc:.3f} | **{best_svc / best_ref:.2f}x** |")
    print()
    print(f"Median of the {len(ratios)} pairs' ratios: {statistics.median(ratios):.2f}x "
          f"({min(ratios):.2f}-{max(ratios):.2f}); CPU {args.cpu}.")


if __name__ == "__main__":
    main()
